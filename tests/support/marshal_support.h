// Test helpers for marshalling: byte vectors in and out of a marshaller, and a
// description that tests can build and inspect.
#ifndef RAVLIN_TEST_MARSHAL_SUPPORT_H
#define RAVLIN_TEST_MARSHAL_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravlin/marshal.h"

namespace ravlin::test {

using Bytes = std::vector<unsigned char>;

// What `marshaller` writes for the value at `value` into an ample block.
inline Bytes marshalled(IMarshaller& marshaller, const void* value) {
    unsigned char wire[64] = {};
    Block block(wire, sizeof wire);
    const unsigned int written = marshaller.marshal(value, block);
    EXPECT_EQ(written, block.pos());
    return Bytes(wire, wire + written);
}

// Demarshals `bytes` into `value`; returns the count consumed, which must be the block's
// position afterwards.
inline unsigned int demarshalled(IMarshaller& marshaller, Bytes bytes, void* value) {
    Block block(bytes.data(), static_cast<unsigned int>(bytes.size()));
    const unsigned int read = marshaller.demarshal(block, value);
    EXPECT_EQ(read, block.pos());
    return read;
}

// A description whose instances need no construction, with its members in view.
class TestDescription : public marshaller::TypeMarshal {
  public:
    explicit TestDescription(const char* typeName) : TypeMarshal(typeName) {}
    void construct(void*) override {}
    void destruct(void*) override {}
    const marshaller::MemberDescVector& members() const { return members_; }
};

// The text of the exception that `call` throws as E, or "" when it throws nothing.
template <typename E, typename F>
std::string thrown_text(F&& call) {
    try {
        call();
    } catch (const E& error) {
        return error.what();
    }
    return "";
}

}  // namespace ravlin::test

#endif
