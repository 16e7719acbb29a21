// The owner of the member marshallers that description builders create.
#ifndef RAVLIN_MARSHAL_MEMBER_OWNER_H
#define RAVLIN_MARSHAL_MEMBER_OWNER_H

#include <memory>
#include <utility>

#include "ravlin/marshal.h"

namespace marshaller {

// Member descriptions hold raw marshaller pointers that copies of a description
// share, so no description can own them. They are kept here instead, for as long
// as the process (or the library) lives, and released at its end.
using OwnedMarshaller = std::unique_ptr<IMarshaller, void (*)(IMarshaller*)>;

// Takes ownership of `marshaller` until the end of the process.
void keep_member_marshaller(OwnedMarshaller marshaller);

template <typename T>
void delete_marshaller(IMarshaller* marshaller) {
    delete static_cast<T*>(marshaller);
}

// Creates a member marshaller that lives until the end of the process.
template <typename T, typename... Args>
T* make_member_marshaller(Args&&... args) {
    auto* made = new T(std::forward<Args>(args)...);
    keep_member_marshaller(OwnedMarshaller(made, &delete_marshaller<T>));
    return made;
}

}  // namespace marshaller

#endif
