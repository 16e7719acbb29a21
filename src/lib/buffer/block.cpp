// Block: a cursor over a byte range, owned or borrowed, that reads and writes without passing its
// end.
#include <cstring>

#include "ravlin/buffer.h"

Block::Block(unsigned int size)
    : data_(new unsigned char[size]), size_(size), pos_(0), owned_(true), eof_(false) {}

Block::Block(void* data, unsigned int size)
    : data_(static_cast<unsigned char*>(data)), size_(size), pos_(0), owned_(false), eof_(false) {}

Block::~Block() {
    if (owned_) delete[] data_;
}

void Block::seek(unsigned int pos) {
    // Clamping keeps pos_ at or below size_: in a 10-byte block, seek(12) lands on 10.
    pos_ = pos > size_ ? size_ : pos;
    eof_ = false;
}

unsigned int Block::read(void* dst, unsigned int n) {
    if (n > left()) {
        n = left();
        if (n == 0) eof_ = true;
    }
    // memcpy needs valid pointers even for zero bytes, so an empty read skips it and dst may then
    // be null.
    if (n > 0) std::memcpy(dst, cur(), n);
    pos_ += n;
    return n;
}

unsigned int Block::write(const void* src, unsigned int n) {
    // A write that does not fit stores the part that does: with 3 bytes left, a 5-byte write
    // stores 3, returns 3 and sets eof_.
    if (n > left()) {
        n = left();
        eof_ = true;
    }
    if (n > 0) std::memcpy(cur(), src, n);
    pos_ += n;
    return n;
}

Block& Block::operator<<(const Block& other) {
    write(other.begin(), other.size());
    return *this;
}

Block& Block::operator>>(Block& other) {
    unsigned int written = other.write(begin(), size());
    if (written < size()) eof_ = true;
    return *this;
}
