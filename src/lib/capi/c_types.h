// Type descriptions built through the C interface: the members live in a C
// structure, so strings are zero-terminated char arrays instead of std::string.
#ifndef RAVLIN_CAPI_C_TYPES_H
#define RAVLIN_CAPI_C_TYPES_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../marshal/char_array_marshaller.h"
#include "ravlin/marshal.h"

namespace ravlin {

// Holds the type name so that it outlives the TypeMarshal that points at it.
struct NameHolder {
    std::string heldName;
};

// A described C structure of a fixed size. It copies every name it is given,
// and checks that each member lies inside the structure.
class CType : private NameHolder, public marshaller::TypeMarshal {
  public:
    CType(const char* name, unsigned int size);
    ~CType() override;

    void construct(void* instance) override;
    void destruct(void* instance) override;

    // A copy of `text` that lives as long as the type.
    const char* keep(const char* text);
    // Throws std::invalid_argument unless [offset, offset + size) lies inside the structure.
    void check_room(unsigned int offset, unsigned int size) const;
    void add_string(const char* name, unsigned int offset, unsigned int maxLen);
    // An array of `elementSize`-byte elements: checks that it and its count lie inside.
    void check_array(unsigned int offset, unsigned int stride, unsigned int maxCount,
                     unsigned int countOffset, unsigned int elementSize) const;
    // Throw std::invalid_argument for integers that could never be marshalled: a range with
    // min above max, an unsigned width outside 1 to 32 bits (RAVLIN_KIND_UINT) or 1 to 64
    // (RAVLIN_KIND_UINT64).
    static void check_int(int min, int max);
    static void check_bits(int kind, int bits);
    unsigned int memberCount() const { return members_.size(); }
    // A marshaller this type owns, for one array's elements, and the bytes each occupies.
    IMarshaller* element(int kind, int min, int max, int bits, float fmin, float fmax,
                         float precision, unsigned int maxLen, unsigned int* size);

  private:
    unsigned int size_;
    std::deque<std::string> names_;
    // Member and element marshallers of every kind; IMarshaller's destructor is not public.
    std::vector<std::shared_ptr<void>> owned_;

    template <typename M, typename... Args>
    M* own(Args... args) {
        auto m = std::make_shared<M>(args...);
        owned_.push_back(m);
        return m.get();
    }
};

}  // namespace ravlin

#endif
