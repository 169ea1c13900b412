#include "helpers/split_convert.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "generic_iconv/generic_iconv.h"

namespace hktest {

entry_points static_engine() { return {_icv_open_attr, _icv_iconv, _icv_close}; }

std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

std::ostream& operator<<(std::ostream& os, const outcome& o) {
    return os << "{out=[" << hex(o.out) << "] count=" << o.count << " status=" << o.status
              << " stopped_at=" << o.stopped_at << " failed_calls=" << o.failed_calls << "}";
}

namespace {

constexpr size_t failed = static_cast<size_t>(-1);

// Resets with an output buffer until the held characters fit.
bool flush(const entry_points& ep, void* h, size_t room, outcome& o) {
    for (int tries = 0; tries < 64; ++tries) {
        std::string buf(std::max<size_t>(room, 1), '\0');
        char* out = buf.data();
        size_t left = room;
        const size_t r = ep.iconv(h, nullptr, nullptr, &out, &left);
        o.out.append(buf.data(), static_cast<size_t>(out - buf.data()));
        if (r != failed) return true;
        if (errno != E2BIG) return false;
        ++room;  // held characters wider than the buffer: grow it
    }
    return false;
}

}  // namespace

outcome convert_whole(const entry_points& ep, int flags, const std::string& in) {
    return convert_pieces(ep, flags, in, {}, ample_room(in.size()));
}

outcome convert_pieces(const entry_points& ep, int flags, const std::string& in,
                       const std::vector<size_t>& cuts, size_t room) {
    outcome o;
    void* h = ep.open_attr(flags, nullptr);
    if (h == reinterpret_cast<void*>(-1)) {
        o.status = errno;
        return o;
    }
    std::vector<size_t> ends(cuts);
    ends.push_back(in.size());
    size_t start = 0;    // first byte not consumed
    size_t avail = 0;    // end of the input given so far
    size_t next_end = 0;
    size_t call_room = room;
    int guard = 0;
    while (true) {
        if (start == avail) {
            if (next_end == ends.size()) break;
            avail = ends[next_end++];
            if (start == avail) continue;
        }
        if (++guard > 100000) {
            o.status = -1;  // no progress: the conversion hangs
            break;
        }
        const size_t start_before = start;
        const char* inp = in.data() + start;
        size_t inleft = avail - start;
        std::string buf(std::max<size_t>(call_room, 1), '\0');
        char* out = buf.data();
        size_t outleft = call_room;
        const size_t r = ep.iconv(h, &inp, &inleft, &out, &outleft);
        const int err = errno;
        o.out.append(buf.data(), static_cast<size_t>(out - buf.data()));
        start = static_cast<size_t>(inp - in.data());
        if (start + inleft != avail || outleft + static_cast<size_t>(out - buf.data()) != call_room) {
            o.status = -2;  // the caller's variables disagree with each other
            break;
        }
        if (r != failed) {
            o.count += r;
            if (start != avail) {  // stopped early with success: a NUL in string mode
                o.stopped_at = start;
                break;
            }
            continue;
        }
        ++o.failed_calls;
        if (err == E2BIG) {
            // Output taken; a buffer too small for the next character grows.
            const bool progress = out != buf.data() || start != start_before;
            call_room = progress ? std::max<size_t>(room, 1) : call_room + 1;
            continue;
        }
        if (err == EINVAL && next_end < ends.size()) {
            avail = ends[next_end++];
            continue;
        }
        // A conversion that stops has no count to compare.
        o.status = err;
        o.stopped_at = start;
        o.count = 0;
        ep.close(h);
        return o;
    }
    if (o.status == 0 && !flush(ep, h, room, o)) o.status = E2BIG;
    ep.close(h);
    return o;
}

std::string check_split_invariance(const entry_points& ep, int flags, const std::string& in,
                                   size_t max_pairs) {
    const outcome whole = convert_whole(ep, flags, in);
    const size_t max_room = whole.out.size() + 1;
    auto agrees = [&](const outcome& part) {
        const bool count_agrees =
            part.failed_calls == 0 ? part.count == whole.count : part.count <= whole.count;
        return part.out == whole.out && part.status == whole.status &&
               part.stopped_at == whole.stopped_at && count_agrees;
    };
    auto compare = [&](const std::vector<size_t>& cuts, size_t room) -> std::string {
        const outcome part = convert_pieces(ep, flags, in, cuts, room);
        if (agrees(part)) return {};
        std::ostringstream os;
        os << "input [" << hex(in) << "] flags 0x" << std::hex << flags << std::dec << " cuts {";
        for (size_t c : cuts) os << c << ' ';
        os << "} room " << room << ": whole " << whole << " pieces " << part;
        return os.str();
    };
    for (size_t room = 0; room <= max_room; ++room) {
        for (size_t cut = 0; cut <= in.size(); ++cut)
            if (std::string d = compare({cut}, room); !d.empty()) return d;
    }
    if (in.size() <= max_pairs) {
        for (size_t room : {size_t{1}, max_room})
            for (size_t a = 1; a < in.size(); ++a)
                for (size_t b = a; b < in.size(); ++b)
                    if (std::string d = compare({a, b}, room); !d.empty()) return d;
        std::vector<size_t> every;
        for (size_t i = 1; i < in.size(); ++i) every.push_back(i);
        for (size_t room : {size_t{1}, size_t{2}, max_room})
            if (std::string d = compare(every, room); !d.empty()) return d;
    }
    return {};
}

}  // namespace hktest
