// A zero-terminated char array member, as C structures hold text: the same
// bytes as a std::string member of the same maximum length.
#ifndef RAVLIN_MARSHAL_CHAR_ARRAY_MARSHALLER_H
#define RAVLIN_MARSHAL_CHAR_ARRAY_MARSHALLER_H

#include "ravlin/marshal.h"

namespace marshaller {

// A char[maxLen + 1] member. Marshalling refuses an array with no zero in it;
// demarshalling refuses a length above maxLen, which the array has no room for.
class CharArrayMarshaller : public IMarshaller {
  public:
    explicit CharArrayMarshaller(unsigned int maxLen);
    ~CharArrayMarshaller() override;

    unsigned int marshal(const void* instance, Block& block) override;
    unsigned int demarshal(Block& block, void* instance) override;
    void construct(void* instance) override;
    void destruct(void* instance) override;
    unsigned int instanceSize() override;
    unsigned int maxMarshalledSize() override;

    unsigned int maxLength() const { return maxLen_; }

  private:
    StringMarshaller text_;
    unsigned int maxLen_;
};

}  // namespace marshaller

#endif
