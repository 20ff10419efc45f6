// Process entry of the nimbra executable.
#include "cmd/nimbra/cli.h"

int main(int argc, char** argv) { return nimbra::cli::main(argc, argv); }
