// Descriptions made at compile time that no value could be marshalled with: each case,
// chosen by REFUSAL, must fail to compile; with REFUSAL 0 the file compiles.
#include <cstdint>
#include <string>

#include "ravlin/marshal_static.h"

namespace fx = marshaller::fixed;

struct Record {
    int i = 0;
    std::uint32_t u = 0;
    std::uint64_t w = 0;
    float f = 0;
    std::string s;
    std::uint32_t count = 0;
    int many[4] = {};
};

template <>
struct marshaller::fixed::Description<Record> {
    static constexpr const char* name = "Record";
    static constexpr auto members = fx::members(
#if REFUSAL == 1
        fx::integer("i", &Record::i, 5, 3),
#elif REFUSAL == 2
        fx::bits("u", &Record::u, 0),
#elif REFUSAL == 3
        fx::bits("u", &Record::u, 33),
#elif REFUSAL == 4
        fx::bits64("w", &Record::w, 0),
#elif REFUSAL == 5
        fx::bits64("w", &Record::w, 65),
#elif REFUSAL == 6
        fx::quantized("f", &Record::f, 1.0f, 0.0f, 0.5f),
#elif REFUSAL == 7
        fx::quantized("f", &Record::f, 0.0f, 1.0f, 0.0f),
#elif REFUSAL == 8
        fx::quantized("f", &Record::f, 0.0f, 1000000.0f, 0.0001f),
#elif REFUSAL == 9
        fx::array("many", &Record::many, &Record::count, fx::Int{0, 9}, 5),
#elif REFUSAL == 10
        fx::array("many", &Record::many, &Record::count, fx::Uint{0}),
#elif REFUSAL == 11
        fx::string("s", &Record::s, 2147483648u),
#endif
        fx::integer("i", &Record::i, 0, 9));
};

int main() {
    return static_cast<int>(fx::maxMarshalledSize<Record>());
}
