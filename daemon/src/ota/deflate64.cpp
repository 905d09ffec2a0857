/*
 * Unpacks a raw deflate or Deflate64 stream, pulling compressed bytes from one callback and
 * pushing the result to another, so neither side is held in memory as a whole. Inflater::run reads
 * each block's header and hands over to stored, fixed or dynamic; the last two set up Huffman
 * tables and share codes(). Output passes through put() into a circular window that is both the
 * history for matches and the output buffer. The first error ends the run, and output already
 * delivered is not taken back.
 */
#include "daemon/src/ota/deflate64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tessard::ota {

namespace {

constexpr int kMaxBits = 15;
constexpr int kFastBits = 10;
// Must stay a power of two, because copy() wraps positions with the mask kWindow - 1.
constexpr std::size_t kWindow = 65536; // also large enough for plain deflate's 32 KiB
constexpr std::size_t kInputChunk = 64 * 1024;

// Indexed by symbol - 257. Symbol 266 gives index 9: base 13 and one extra bit, so length 13 or
// 14. The last entry holds for plain deflate; codes() replaces it for Deflate64.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The last two entries are for Deflate64 only. The greatest distance is 49153 + 16383 = 65536,
// exactly the window.
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// A dynamic block sends its code length lengths in this order and may stop early; those not sent
// stay 0.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: a table for codes of up to kFastBits bits, and the counts and sorted
// symbols for the longer ones, decoded bit by bit.
struct Huffman {
    // Symbol 65 with an 8-bit code is stored as 65 + 8 * 512 = 4161. A real entry has a length of
    // at least 1, so it cannot be 0.
    std::array<std::uint16_t, 1u << kFastBits> fast{}; // symbol | length << 9; 0 = not in table
    std::array<std::uint16_t, kMaxBits + 1> count{};
    // Sorted by code length, then by symbol value, which is the order in which canonical codes are
    // given out.
    std::array<std::uint16_t, 288> symbol{};
};

bool build(Huffman& h, const std::uint8_t* lengths, int n) {
    h.count.fill(0);
    h.fast.fill(0);
    for (int s = 0; s < n; ++s) h.count[lengths[s]]++;
    h.count[0] = 0;
    // The number of codes still free at the current length. Two 1-bit codes bring it to 0, so a
    // further 2-bit code makes it -1 and the set is refused.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) return false; // over-subscribed
    }
    // Incomplete codes are accepted; a code that is not assigned fails when it is met.
    std::array<std::uint16_t, kMaxBits + 2> offs{};
    // offs[len] is where the symbols of that length start in h.symbol; the loop below moves it on
    // as it fills them in.
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
    for (int s = 0; s < n; ++s)
        if (lengths[s]) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);

    // Fast table: codes are sent most significant bit first, so index by the reversed code.
    std::uint32_t code = 0;
    // The first code of each length. Lengths 2, 1, 3, 3 for symbols 0 to 3 give next[1] = 0,
    // next[2] = 2 (10) and next[3] = 6 (110).
    std::array<std::uint32_t, kMaxBits + 1> next{};
    for (int len = 1; len <= kMaxBits; ++len) {
        if (len > 1) code = (code + h.count[len - 1]) << 1;
        next[len] = code;
    }
    for (int s = 0; s < n; ++s) {
        int len = lengths[s];
        if (!len) continue;
        std::uint32_t c = next[len]++;
        if (len > kFastBits) continue;
        std::uint32_t rev = 0;
        for (int i = 0; i < len; ++i) rev |= ((c >> i) & 1u) << (len - 1 - i);
        // Fills every index whose low len bits are the reversed code, so the lookup works whatever
        // bits follow. Code 110 reversed is 3 and takes 3, 11, 19 and so on, 128 entries in all.
        for (std::uint32_t idx = rev; idx < (1u << kFastBits); idx += 1u << len)
            h.fast[idx] = static_cast<std::uint16_t>(s | (len << 9));
    }
    return true;
}

class Inflater {
public:
    Inflater(InflateFormat format, const InflateInput& input, const InflateOutput& output)
        : deflate64_(format == InflateFormat::deflate64), input_(input), output_(output),
          in_(new unsigned char[kInputChunk]), window_(new unsigned char[kWindow]) {}

    Status run() {
        bool last = false;
        while (!last) {
            std::uint32_t v;
            // The lowest bit marks the last block and the upper two give the type: 5 (101) is a
            // last block with dynamic codes.
            if (auto s = bits(3, v); !s) return s;
            last = v & 1;
            int type = static_cast<int>(v >> 1);
            Status s;
            if (type == 0) s = stored();
            else if (type == 1) s = fixed();
            else if (type == 2) s = dynamic();
            else return Error("invalid block type");
            if (!s) return s;
        }
        // Hands out what is left in a window that is not full.
        return flush();
    }

private:
    // Input -------------------------------------------------------------------------------
    Status fill_input() {
        // An empty read is the end of the input and is remembered, so the callback is not called
        // again. The end is returned as success: callers must look at eof_ themselves.
        if (eof_) return {};
        auto r = input_(in_.get(), kInputChunk);
        if (!r) return std::move(r).error();
        in_len_ = *r;
        in_pos_ = 0;
        if (in_len_ == 0) eof_ = true;
        return {};
    }

    Status refill() {
        // Up to 56 bits held, another whole byte still fits in the 64. Running out of input is no
        // error here, as the last code may need fewer bits than asked for.
        while (bit_count_ <= 56) {
            if (in_pos_ == in_len_) {
                if (auto s = fill_input(); !s) return s;
                if (eof_) break;
            }
            bit_buf_ |= static_cast<std::uint64_t>(in_[in_pos_++]) << bit_count_;
            bit_count_ += 8;
        }
        return {};
    }

    Status bits(int n, std::uint32_t& out) {
        if (bit_count_ < n) {
            if (auto s = refill(); !s) return s;
            if (bit_count_ < n) return Error("unexpected end of compressed data");
        }
        out = static_cast<std::uint32_t>(bit_buf_ & ((std::uint64_t{1} << n) - 1));
        bit_buf_ >>= n;
        bit_count_ -= n;
        return {};
    }

    Status decode(const Huffman& h, int& sym) {
        // Asks for the longest possible code, but goes on with fewer bits if the input ends.
        if (bit_count_ < kMaxBits) {
            if (auto s = refill(); !s) return s;
        }
        // With fewer bits than the index needs, the missing ones would read as zeros and could
        // match a code that is not there.
        if (bit_count_ >= kFastBits) {
            std::uint16_t e = h.fast[bit_buf_ & ((1u << kFastBits) - 1)];
            if (e) {
                int len = e >> 9;
                bit_buf_ >>= len;
                bit_count_ -= len;
                sym = e & 0x1FF;
                return {};
            }
        }
        // Bit by bit: long codes, and short ones near the end of the input.
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            if (bit_count_ == 0) return Error("unexpected end of compressed data");
            code |= static_cast<int>(bit_buf_ & 1);
            bit_buf_ >>= 1;
            bit_count_--;
            int count = h.count[len];
            if (code - count < first) {
                sym = h.symbol[index + (code - first)];
                return {};
            }
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        // Reached when the bits match no assigned code, which an incomplete set allows.
        return Error("invalid Huffman code");
    }

    // Output ------------------------------------------------------------------------------
    Status flush() {
        if (win_pos_ > flushed_) {
            if (auto s = output_(window_.get() + flushed_, win_pos_ - flushed_); !s) return s;
        }
        flushed_ = win_pos_;
        return {};
    }

    Status put(unsigned char b) {
        window_[win_pos_++] = b;
        total_++;
        // The full window is delivered before the position wraps, since the next bytes overwrite
        // it.
        if (win_pos_ == kWindow) {
            if (auto s = flush(); !s) return s;
            win_pos_ = 0;
            flushed_ = 0;
        }
        return {};
    }

    Status copy(std::uint32_t dist, std::uint32_t len) {
        // Compares with all output so far, so a match cannot reach window bytes that have not been
        // written yet.
        if (dist > total_) return Error("invalid distance too far back");
        // At position 2 a distance of 5 wraps to 65533.
        std::size_t src = (win_pos_ + kWindow - dist) & (kWindow - 1);
        // One byte at a time, because a match may overlap its own output: distance 1 with length 4
        // repeats the last byte four times.
        while (len--) {
            unsigned char b = window_[src];
            src = (src + 1) & (kWindow - 1);
            if (auto s = put(b); !s) return s;
        }
        return {};
    }

    // Blocks ------------------------------------------------------------------------------
    Status stored() {
        // Drop the rest of the current byte; what is left in the bit buffer is whole bytes.
        bit_buf_ >>= bit_count_ & 7;
        // Only after the shift, which uses the same count. With 61 bits held, 5 are dropped and 56
        // stay.
        bit_count_ -= bit_count_ & 7;
        std::uint32_t len, nlen;
        if (auto s = bits(16, len); !s) return s;
        if (auto s = bits(16, nlen); !s) return s;
        // The second field is the first one inverted: length 5 comes with 0xFFFA.
        if (len != (~nlen & 0xFFFF)) return Error("invalid stored block lengths");
        while (len) {
            // Bytes that refill() has already taken into the bit buffer come before those in in_,
            // so they are used up first.
            if (bit_count_ >= 8) {
                std::uint32_t b;
                (void)bits(8, b);
                if (auto s = put(static_cast<unsigned char>(b)); !s) return s;
                len--;
                continue;
            }
            if (in_pos_ == in_len_) {
                if (auto s = fill_input(); !s) return s;
                if (eof_) return Error("unexpected end of compressed data");
            }
            std::size_t n = std::min<std::size_t>(len, in_len_ - in_pos_);
            for (std::size_t i = 0; i < n; ++i)
                if (auto s = put(in_[in_pos_ + i]); !s) return s;
            in_pos_ += n;
            len -= static_cast<std::uint32_t>(n);
        }
        return {};
    }

    Status codes(const Huffman& lit, const Huffman& dist) {
        for (;;) {
            int sym;
            if (auto s = decode(lit, sym); !s) return s;
            if (sym < 256) {
                if (auto s = put(static_cast<unsigned char>(sym)); !s) return s;
                continue;
            }
            if (sym == 256) return {};
            sym -= 257;
            if (sym >= 29) return Error("invalid literal/length code");
            std::uint32_t len = kLengthBase[sym];
            int extra = kLengthExtra[sym];
            // Here the length is 3 plus a 16-bit value, up to 65538, instead of the fixed 258.
            if (sym == 28 && deflate64_) {
                len = 3;
                extra = 16;
            }
            if (extra) {
                std::uint32_t v;
                if (auto s = bits(extra, v); !s) return s;
                len += v;
            }
            int dsym;
            if (auto s = decode(dist, dsym); !s) return s;
            // The fixed distance code assigns all 32 symbols, so plain deflate has to refuse 30
            // and 31 here.
            if (dsym >= (deflate64_ ? 32 : 30)) return Error("invalid distance code");
            std::uint32_t d = kDistBase[dsym];
            if (kDistExtra[dsym]) {
                std::uint32_t v;
                if (auto s = bits(kDistExtra[dsym], v); !s) return s;
                d += v;
            }
            if (auto s = copy(d, len); !s) return s;
        }
    }

    Status fixed() {
        // The fixed codes are the same for each block, so they are built once, on first use.
        if (!fixed_built_) {
            std::uint8_t l[288];
            int s = 0;
            for (; s < 144; ++s) l[s] = 8;
            for (; s < 256; ++s) l[s] = 9;
            for (; s < 280; ++s) l[s] = 7;
            // Symbols 286 and 287 get codes to complete the set, but codes() refuses them.
            for (; s < 288; ++s) l[s] = 8;
            build(fixed_lit_, l, 288);
            std::uint8_t d[32];
            std::memset(d, 5, sizeof d);
            build(fixed_dist_, d, 32);
            fixed_built_ = true;
        }
        return codes(fixed_lit_, fixed_dist_);
    }

    Status dynamic() {
        std::uint32_t hlit, hdist, hclen;
        if (auto s = bits(5, hlit); !s) return s;
        if (auto s = bits(5, hdist); !s) return s;
        if (auto s = bits(4, hclen); !s) return s;
        hlit += 257;
        hdist += 1;
        hclen += 4;
        if (hlit > 286 || hdist > (deflate64_ ? 32u : 30u)) return Error("invalid code counts");
        // Large enough for the most that the check above lets through, 286 + 32 = 318.
        std::uint8_t lengths[320] = {};
        for (std::uint32_t i = 0; i < hclen; ++i) {
            std::uint32_t v;
            if (auto s = bits(3, v); !s) return s;
            lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
        }
        Huffman lencode;
        if (!build(lencode, lengths, 19)) return Error("invalid code lengths set");
        std::uint32_t index = 0;
        // The array is used again, now for the real code lengths; lencode has already taken what
        // it needs from it.
        std::memset(lengths, 0, sizeof lengths);
        // Literal and distance lengths form one run, so a repeat may cross from the first kind
        // into the second.
        while (index < hlit + hdist) {
            int sym;
            if (auto s = decode(lencode, sym); !s) return s;
            if (sym < 16) {
                lengths[index++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            std::uint32_t repeat, v;
            // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes
            // 11 to 138.
            if (sym == 16) {
                if (index == 0) return Error("invalid repeat of no length");
                value = lengths[index - 1];
                if (auto s = bits(2, v); !s) return s;
                repeat = 3 + v;
            } else if (sym == 17) {
                if (auto s = bits(3, v); !s) return s;
                repeat = 3 + v;
            } else {
                if (auto s = bits(7, v); !s) return s;
                repeat = 11 + v;
            }
            if (index + repeat > hlit + hdist) return Error("invalid code lengths repeat");
            while (repeat--) lengths[index++] = value;
        }
        // Without a code for symbol 256 the block could not end.
        if (lengths[256] == 0) return Error("invalid code: missing end-of-block");
        Huffman lit, dist;
        if (!build(lit, lengths, static_cast<int>(hlit))) return Error("invalid literal/lengths set");
        // Distance lengths that are all zero are accepted: a block of literals alone needs none,
        // and a match would fail in decode().
        if (!build(dist, lengths + hlit, static_cast<int>(hdist))) return Error("invalid distances set");
        return codes(lit, dist);
    }

    bool deflate64_;
    // Both callbacks are held by reference and must outlive the Inflater.
    const InflateInput& input_;
    const InflateOutput& output_;

    std::unique_ptr<unsigned char[]> in_;
    std::size_t in_pos_ = 0, in_len_ = 0;
    bool eof_ = false;
    std::uint64_t bit_buf_ = 0;
    // How many low bits of bit_buf_ are valid. The bits above them must be zero, as refill() adds
    // new bytes with an OR.
    int bit_count_ = 0;

    std::unique_ptr<unsigned char[]> window_;
    std::size_t win_pos_ = 0, flushed_ = 0;
    std::uint64_t total_ = 0;

    bool fixed_built_ = false;
    Huffman fixed_lit_, fixed_dist_;
};

} // namespace

Status inflate_raw(InflateFormat format, const InflateInput& input, const InflateOutput& output) {
    // Success means that the last block has ended. The input may have been read beyond that point,
    // because fill_input() asks for 64 KiB at a time.
    auto inflater = std::make_unique<Inflater>(format, input, output);
    return inflater->run();
}

} // namespace tessard::ota
