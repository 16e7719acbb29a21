// The exported vector of member descriptions, with a layout of its own so that hosts and the
// library agree on it.
#include <cstddef>
#include <new>

#include "ravlin/marshal.h"
#include "storage_attachment.h"

namespace marshaller {

namespace {

// Storage is one allocation: the attachment header, then room for `count` elements.
template <typename T>
T* allocate(unsigned int count) {
    static_assert(storage_header_size % alignof(T) == 0, "the header keeps elements aligned");
    auto* raw =
        static_cast<unsigned char*>(::operator new(storage_header_size + sizeof(T) * count));
    new (raw) StorageHeader{nullptr, nullptr};
    return reinterpret_cast<T*>(raw + storage_header_size);
}

// Copies `count` elements into fresh raw storage of `capacity` elements.
template <typename T>
T* copy_into_new(const T* from, unsigned int count, unsigned int capacity) {
    T* to = allocate<T>(capacity);
    for (unsigned int i = 0; i < count; ++i) new (to + i) T(from[i]);
    return to;
}

template <typename T>
void release(T* data, unsigned int count) {
    if (data == nullptr) return;
    for (unsigned int i = 0; i < count; ++i) data[i].~T();
    auto* raw = reinterpret_cast<unsigned char*>(data) - storage_header_size;
    drop_attachment(reinterpret_cast<StorageHeader*>(raw));
    ::operator delete(raw);
}

}  // namespace

template <typename T>
public_vector<T>::public_vector() : data_(nullptr), size_(0), capacity_(0) {}

template <typename T>
public_vector<T>::public_vector(const public_vector& other)
    : data_(copy_into_new(other.data_, other.size_, other.size_)),
      size_(other.size_),
      capacity_(other.size_) {}

template <typename T>
public_vector<T>& public_vector<T>::operator=(const public_vector& other) {
    if (this == &other) return *this;
    // Copy first, so a failed allocation leaves this vector as it was.
    T* copy = copy_into_new(other.data_, other.size_, other.size_);
    release(data_, size_);
    data_ = copy;
    size_ = other.size_;
    capacity_ = other.size_;
    return *this;
}

template <typename T>
public_vector<T>::~public_vector() {
    release(data_, size_);
}

template <typename T>
void public_vector<T>::push_back(const T& item) {
    if (size_ < capacity_) {
        // What was attached describes the elements as they were.
        drop_attachment(storage_header(*this));
        new (data_ + size_) T(item);
        ++size_;
        return;
    }
    const auto capacity = static_cast<unsigned int>(capacity_ * 1.25) + 5;
    T* grown = copy_into_new(data_, size_, capacity);
    // `item` may be one of the old elements, so it is copied before they are released.
    new (grown + size_) T(item);
    release(data_, size_);
    data_ = grown;
    capacity_ = capacity;
    ++size_;
}

template class public_vector<MemberDesc>;

MemberDescVector::MemberDescVector() = default;

MemberDescVector::MemberDescVector(const MemberDescVector& other) = default;

MemberDescVector& MemberDescVector::operator=(const MemberDescVector& other) = default;

MemberDescVector::~MemberDescVector() = default;

}  // namespace marshaller
