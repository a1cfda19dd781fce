// Bounds-checked views over decoder tables.
#pragma once
#include <cstdint>

// Thrown by value when a SmartBuffer access falls outside its buffer.
struct SmartBufferAccessException {
    uint32_t index;  // start offset + index that was refused
    uint32_t size;   // elements in the buffer
};

// A view of size elements at base; element i is base[start + i].
template <class T>
class SmartBuffer {
public:
    SmartBuffer(T* base, uint32_t size, uint32_t start = 0) : base_(base), start_(start), size_(size) {}

    T& operator[](uint32_t i) const {
        const uint32_t k = start_ + i;
        if (k >= size_ || k < start_) throw SmartBufferAccessException{k, size_};
        return base_[k];
    }
    uint32_t size() const { return size_; }

private:
    T* base_;
    uint32_t start_;
    uint32_t size_;
};
