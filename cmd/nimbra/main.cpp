// Process entry of the nimbra executable.
#include "cmd/nimbra/cli.h"
#include "native/connection/connection_http.h"

int main(int argc, char** argv) {
    // The HTTPS library is set up once, before any thread starts.
    nimbra::native::initHTTP();
    return nimbra::cli::main(argc, argv);
}
