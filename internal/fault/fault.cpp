// Chain walking for fault::Error.
#include "fault/fault.h"

#include <cstring>

namespace nimbra::fault {

namespace {
const Error* firstCoded(const Error* e) {
    for (; e != nullptr; e = e->cause())
        if (e->coded()) return e;
    return nullptr;
}
}  // namespace

std::string_view Error::code() const {
    const Error* c = firstCoded(this);
    return c ? std::string_view(c->message()) : std::string_view("internal_error");
}

int Error::status() const {
    const Error* c = firstCoded(this);
    return c ? c->ownStatus() : 503;
}

std::string Error::text() const {
    std::string out = text_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->message();
    }
    return out;
}

std::string Error::reason() const {
    const Error* marked = find(kReasonKind);
    return marked ? marked->text() : std::string();
}

Error Error::system(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(err);
    return because(std::move(text));
}

bool Error::is(std::string_view code) const {
    for (const Error* e = this; e != nullptr; e = e->cause())
        if (e->coded() && e->message() == code) return true;
    return false;
}

}  // namespace nimbra::fault
