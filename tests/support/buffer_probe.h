// Test probe of a Buffer's internals: the calls on its implementation that tests use.
#ifndef RAVLIN_TEST_BUFFER_PROBE_H
#define RAVLIN_TEST_BUFFER_PROBE_H

#include "buffer/buffer_impl.h"
#include "ravlin/buffer.h"

namespace ravlin::test {

class BufferProbe {
  public:
    explicit BufferProbe(Buffer& buffer) : impl_(*buffer.impl_) {}

    // The stream face's next bytes, as get_data would give them, left in the queue.
    int peek_data(void* data, unsigned int size) const { return impl_.peek_data(data, size); }
    // Takes out what peek_data with the same room showed.
    int skip_data(unsigned int size) { return impl_.skip_data(size); }

  private:
    Impl& impl_;
};

}  // namespace ravlin::test

#endif
