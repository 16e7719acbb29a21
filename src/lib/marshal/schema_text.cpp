// A description's canonical schema text and its FNV-1a 64 fingerprint.
#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "char_array_marshaller.h"
#include "fingerprint.h"
#include "inspect.h"
#include "ravlin/marshal.h"

namespace marshaller {

namespace {

// A description nested deeper than this is taken for a cycle that was built around resolve().
constexpr int max_depth = 64;

// The shortest decimal that reads back as the same float, which the standard fixes for
// every platform; -0 is written as 0 since it marshals exactly as 0 does.
std::string float_text(float value) {
    if (value == 0) return "0";
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string name_or(const char* name, const char* fallback) {
    if (name != nullptr) return name;
    return fallback != nullptr ? fallback : "?";
}

void append_type(std::string& out, TypeMarshal& type, const char* name, int depth);

// `name` is the type name the member or array refers to, for kinds that print one.
void append_kind(std::string& out, IMarshaller& m, const char* name, int depth) {
    switch (Inspect::kind(m)) {
        case Kind::Int: {
            const IntMarshaller& i = Inspect::as_int(m);
            out +=
                "int " + std::to_string(Inspect::min(i)) + ".." + std::to_string(Inspect::max(i));
            return;
        }
        case Kind::Uint: {
            // Bits past 32 change nothing: the value and its field stay 32 bits.
            std::int32_t bits = Inspect::bits(Inspect::as_uint(m));
            bits = bits < 0 ? 0 : bits > 32 ? 32 : bits;
            out += "uint " + std::to_string(bits);
            return;
        }
        case Kind::Uint64:
            out += "uint64 " + std::to_string(Inspect::bits(Inspect::as_uint64(m)));
            return;
        case Kind::Float: {
            const FloatMarshaller& f = Inspect::as_float(m);
            out += "float " + float_text(Inspect::min(f)) + ".." + float_text(Inspect::max(f));
            // A single-value range sends step 0 whatever its precision.
            if (Inspect::max(f) > Inspect::min(f)) {
                out += " step " + float_text(Inspect::precision(f));
            }
            return;
        }
        case Kind::Double:
            out += "double";
            return;
        case Kind::Bool:
            out += "bool";
            return;
        case Kind::String:
            out += "string " + std::to_string(Inspect::max_length(Inspect::as_string(m)));
            return;
        case Kind::Array: {
            ArrayMarshaller& array = Inspect::as_array(m);
            if (array.element_ == nullptr) {
                throw std::logic_error("Array of type " + name_or(array.elementName_, nullptr) +
                                       " has no element marshaller (it is not resolved).");
            }
            out += "array " + std::to_string(array.maxCount_) + " of ";
            append_kind(out, *array.element_, array.elementName_, depth);
            return;
        }
        case Kind::Described:
            append_type(out, Inspect::as_described(m), name, depth + 1);
            return;
        case Kind::Other:
            // A C structure's text sends the bytes of a std::string of the same maximum.
            if (typeid(m) == typeid(CharArrayMarshaller)) {
                out += "string " + std::to_string(static_cast<CharArrayMarshaller&>(m).maxLength());
                return;
            }
            // A marshaller the host wrote says nothing of its bytes; its name is all there is.
            out += "custom " + name_or(m.name(), name);
            return;
    }
}

void append_type(std::string& out, TypeMarshal& type, const char* name, int depth) {
    if (depth > max_depth) {
        throw std::logic_error("Marshaller for type " + name_or(type.name(), name) +
                               " is nested more than " + std::to_string(max_depth) +
                               " deep (or uses itself).");
    }
    out += name_or(type.name(), name);
    out += '{';
    MemberDescVector& members = Inspect::members(type);
    for (unsigned int i = 0; i < members.size(); ++i) {
        const MemberDesc& member = members[i];
        if (member.marshaller == nullptr) {
            throw std::logic_error("Marshaller for type " + name_or(type.name(), name) +
                                   " has no marshaller for member " +
                                   name_or(member.name, "(null)") + " of type " +
                                   name_or(member.typeName, "(null)") + " (it is not resolved).");
        }
        if (i > 0) out += "; ";
        append_kind(out, *member.marshaller, member.typeName, depth);
    }
    out += '}';
}

IMarshaller& registered(IMarshalManager& manager, const char* typeName) {
    IMarshaller* found = manager.marshallerByName(typeName);
    if (found == nullptr) {
        throw std::invalid_argument(std::string("No marshaller registered for type: ") +
                                    (typeName != nullptr ? typeName : "(null)"));
    }
    return *found;
}

}  // namespace

std::string TypeMarshal::schemaText() {
    std::string text;
    append_type(text, *this, nullptr, 0);
    return text;
}

std::uint64_t TypeMarshal::fingerprint() {
    return fnv1a64(schemaText());
}

void TypeMarshal::fingerprintBytes(unsigned char out[8]) {
    put_fingerprint(fingerprint(), out);
}

}  // namespace marshaller

// A registered type that is not a description prints as the member kind it is.
std::string IMarshalManager::schemaText(const char* typeName) {
    IMarshaller& type = marshaller::registered(*this, typeName);
    std::string text;
    marshaller::append_kind(text, type, typeName, 0);
    return text;
}

std::uint64_t IMarshalManager::fingerprint(const char* typeName) {
    return marshaller::fnv1a64(schemaText(typeName));
}

void IMarshalManager::fingerprintBytes(const char* typeName, unsigned char out[8]) {
    marshaller::put_fingerprint(fingerprint(typeName), out);
}
