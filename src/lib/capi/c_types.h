// Type descriptions built through the C interface: the members live in a C
// structure, so strings are zero-terminated char arrays instead of std::string.
#ifndef RAVLIN_CAPI_C_TYPES_H
#define RAVLIN_CAPI_C_TYPES_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ravlin/marshal.h"

namespace ravlin {

// A char[maxLen + 1] member, marshalled exactly as a std::string of at most maxLen bytes.
class CStringMarshaller : public IMarshaller {
  public:
    explicit CStringMarshaller(unsigned int maxLen);
    ~CStringMarshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

  private:
    marshaller::StringMarshaller text_;
    unsigned int maxLen_;
};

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

  private:
    unsigned int size_;
    std::deque<std::string> names_;
    std::vector<std::unique_ptr<CStringMarshaller>> strings_;
};

}  // namespace ravlin

#endif
