// One private pointer carried by the storage of a member vector.
//
// A compiled plan belongs with the member descriptions it was compiled from, but the
// exported classes have no room for it. The vector's storage does: it is allocated only by
// the library, so a small header in front of the elements holds the plan. Whenever the
// storage is replaced or an element is appended, the header is released with it, so a plan
// never outlives the members it describes.
#ifndef RAVLIN_MARSHAL_STORAGE_ATTACHMENT_H
#define RAVLIN_MARSHAL_STORAGE_ATTACHMENT_H

#include <cstddef>

#include "ravlin/marshal.h"

namespace marshaller {

struct StorageHeader {
    void* attachment;
    void (*release)(void*);
};

// Keeps the elements that follow the header aligned for any element type.
constexpr unsigned int storage_header_size = 2 * alignof(std::max_align_t) > sizeof(StorageHeader)
                                                 ? 2 * alignof(std::max_align_t)
                                                 : sizeof(StorageHeader);

template <typename T>
StorageHeader* storage_header(const public_vector<T>& vector) {
    if (vector.data_ == nullptr) return nullptr;
    return reinterpret_cast<StorageHeader*>(reinterpret_cast<unsigned char*>(vector.data_) -
                                            storage_header_size);
}

// The attachment of the vector's storage, or null.
template <typename T>
void* attachment(const public_vector<T>& vector) {
    const StorageHeader* header = storage_header(vector);
    return header != nullptr ? header->attachment : nullptr;
}

inline void drop_attachment(StorageHeader* header) {
    if (header == nullptr || header->attachment == nullptr) return;
    void* attached = header->attachment;
    header->attachment = nullptr;
    header->release(attached);
}

// Replaces the attachment; false (and `attached` released) when the vector has no storage.
template <typename T>
bool attach(public_vector<T>& vector, void* attached, void (*release)(void*)) {
    StorageHeader* header = storage_header(vector);
    if (header == nullptr) {
        release(attached);
        return false;
    }
    drop_attachment(header);
    header->attachment = attached;
    header->release = release;
    return true;
}

}  // namespace marshaller

#endif
