// Drives the inflate core over a raw Deflate or Deflate64 stream held in
// memory, optionally handing the input over in pieces of a given size.
#pragma once

#include "decoders/inflate.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace qvtest {

class RawInflate {
public:
    // piece 0: the whole input at once.
    RawInflate(const uint8_t* data, size_t size, bool deflate64, size_t piece = 0)
        : window_(65536, 0), history_(131072), data_(data), size_(size), piece_(piece)
    {
        std::memset(&s_, 0, sizeof s_);
        s_.fetch = &RawInflate::fetch;
        s_.source = this;
        s_.window = window_.data();
        s_.deflate64 = deflate64 ? 1 : 0;
        s_.windowStart = -1;
        s_.history = history_.data();
        s_.historyStart = -1;
        setInput(0);
    }
    ~RawInflate()
    {
        for (int v = 0; v < 2; v++) {
            HuffmanDecodeTableFree(nullptr, s_.fixedLiteral[v]);
            HuffmanDecodeTableFree(nullptr, s_.fixedDistance[v]);
        }
    }
    RawInflate(const RawInflate&) = delete;
    RawInflate& operator=(const RawInflate&) = delete;

    InflateStream& stream() { return s_; }
    std::vector<uint8_t>& window() { return window_; }
    const std::vector<uint8_t>& history() const { return history_; }
    // The input ran dry while a block still decoded (a last lookup past the end).
    bool askedPastEnd() const { return pastEnd_; }

    uint16_t block(uint8_t* out, uint32_t limit, uint32_t* count, uint32_t capacity)
    {
        return InflateBlock(&s_, out, limit, count, capacity);
    }

    // Offset of the next unread input byte.
    uint32_t inputPosition() const { return static_cast<uint32_t>(s_.next - data_); }

    // Makes `pos` the next input byte.
    void setInput(size_t pos)
    {
        size_t n = piece_ ? piece_ : size_;
        if (n > size_ - pos)
            n = size_ - pos;
        s_.next = data_ + pos;
        s_.left = static_cast<uint32_t>(n);
        fed_ = pos + n;
    }

    // Decodes blocks to the end into `out`; 0, or the failing block's result.
    uint16_t all(std::vector<uint8_t>& out, size_t capacity)
    {
        out.assign(capacity, 0);
        uint32_t count = 0;
        uint16_t r = 0;
        while (!s_.lastBlock) {
            r = block(out.data(), 0xFFFFFFFFu, &count, static_cast<uint32_t>(capacity));
            if (r)
                break;
        }
        out.resize(count < capacity ? count : capacity);
        return r;
    }

private:
    static uint16_t fetch(InflateStream* s)
    {
        RawInflate* self = static_cast<RawInflate*>(s->source);
        if (self->fed_ >= self->size_) {
            self->pastEnd_ = true;
            return kInflateEndOfInput;
        }
        const size_t pos = self->fed_;
        self->setInput(pos);
        s->next++;
        s->left--;
        return self->data_[pos];
    }

    std::vector<uint8_t> window_;
    std::vector<uint8_t> history_;
    InflateStream s_;
    const uint8_t* data_;
    size_t size_;
    size_t piece_;
    size_t fed_ = 0;
    bool pastEnd_ = false;
};

inline uint16_t InflateAll(const std::vector<uint8_t>& in, bool deflate64, std::vector<uint8_t>& out,
                           size_t capacity, size_t piece = 0)
{
    RawInflate d(in.data(), in.size(), deflate64, piece);
    return d.all(out, capacity);
}

} // namespace qvtest
