// The marshaller of a bounded array member: a count, then up to maxCount elements.
#ifndef RAVLIN_MARSHAL_ARRAY_MARSHALLER_H
#define RAVLIN_MARSHAL_ARRAY_MARSHALLER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ravlin/marshal.h"

namespace marshaller {

// Called with the address of the array's first element, like any member marshaller; the
// count member lies `countDelta` bytes from there in the same structure. The element is
// null until the description resolves it by name.
class ArrayMarshaller : public IMarshaller {
  public:
    ArrayMarshaller(IMarshaller* element, const char* elementName, unsigned int stride,
                    unsigned int maxCount, std::ptrdiff_t countDelta);
    ~ArrayMarshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

    IMarshaller* element_;
    const char* elementName_;
    unsigned int stride_;
    unsigned int maxCount_;
    std::ptrdiff_t countDelta_;
    // 1 to 4, as for an IntMarshaller over 0 to maxCount.
    unsigned int countBytes_;
};

// The count of the array whose first element is at `instance`.
inline std::uint32_t array_count(const ArrayMarshaller& array, const void* instance) {
    std::uint32_t count;
    std::memcpy(&count, static_cast<const unsigned char*>(instance) + array.countDelta_,
                sizeof count);
    return count;
}

[[noreturn]] void throw_array_count(const char* what, std::uint32_t count, unsigned int maxCount);

}  // namespace marshaller

#endif
