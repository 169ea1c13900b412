#include "cli/convert.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace hkcli {

namespace {

constexpr std::size_t in_buffer_size = 64 * 1024;
constexpr std::size_t out_buffer_size = 64 * 1024;
// No character of any code set the host knows is longer.
constexpr std::size_t max_char_bytes = 16;

std::string hex_bytes(const unsigned char* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Follows line and column over the input consumed so far.
class tracker {
public:
    explicit tracker(hkhost::codeset_family family) : family_(family) {}
    void advance(const unsigned char* p, std::size_t n) {
        pos_.offset += n;
        while (n > 0) {
            std::size_t len = hkhost::char_length(family_, p, n);
            if (len == 1 && *p == '\n') {
                ++pos_.line;
                pos_.column = 1;
            } else {
                ++pos_.column;
            }
            p += len;
            n -= len;
        }
    }
    const position& where() const { return pos_; }

private:
    hkhost::codeset_family family_;
    position pos_;
};

// Decodes a UTF-8 character for the report; nullopt for anything else.
std::optional<std::uint32_t> decode_utf8(const std::string& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    auto u = [&](std::size_t i) { return b[i]; };
    std::size_t n = bytes.size();
    if (n == 0) return std::nullopt;
    std::size_t want = hkhost::char_length(hkhost::codeset_family::utf8, b, SIZE_MAX);
    if (want != n) return std::nullopt;
    if (n == 1) return u(0) < 0x80 ? std::optional<std::uint32_t>(u(0)) : std::nullopt;
    std::uint32_t cp = u(0) & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((u(i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (u(i) & 0x3F);
    }
    return cp;
}

// "U+20AC '€'" for a UTF-8 source, the bytes otherwise.
std::string describe_char(const std::string& bytes, hkhost::codeset_family family) {
    auto cp = family == hkhost::codeset_family::utf8 ? decode_utf8(bytes) : std::nullopt;
    if (!cp) return "bytes " + hex_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size());
    char b[16];
    std::snprintf(b, sizeof b, "U+%04" PRIX32, *cp);
    std::string s = b;
    bool control = *cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0);
    bool surrogate = *cp >= 0xD800 && *cp < 0xE000;
    if (control || surrogate || *cp > 0x10FFFF) return s;
    // A combining mark is shown on a dotted circle so that it does not join
    // the quote before it.
    bool combining = *cp >= 0x0300 && *cp < 0x0370;
    return s + " '" + (combining ? "\u25CC" : "") + bytes + "'";
}

// What --check found for one distinct character or sequence.
struct finding {
    std::uint64_t count = 0;
    position first;
    std::size_t order = 0;
};

struct check_report {
    std::uint64_t converted = 0;
    std::map<std::string, finding> unmappable;
    std::map<std::string, finding> invalid;
    std::optional<std::pair<std::string, position>> cut_off;

    void note(std::map<std::string, finding>& where, std::string bytes, const position& pos) {
        finding& f = where[std::move(bytes)];
        if (f.count++ == 0) {
            f.first = pos;
            f.order = next_order++;
        }
    }
    std::size_t next_order = 0;
};

std::vector<std::pair<std::string, finding>> in_order(const std::map<std::string, finding>& m) {
    std::vector<std::pair<std::string, finding>> v(m.begin(), m.end());
    std::ranges::sort(v, {}, [](const auto& e) { return e.second.order; });
    return v;
}

std::string at(const position& pos) {
    return std::to_string(pos.line) + ":" + std::to_string(pos.column);
}

// Reads the input into a buffer that keeps a carried tail at its start.
class reader {
public:
    explicit reader(input& in) : in_(in) {}
    // Moves what is left to the front and reads more; false on a read error.
    bool refill(std::size_t& begin, std::size_t& end, char* buf, std::size_t size) {
        if (begin > 0) {
            std::memmove(buf, buf + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        while (end < size) {
            ssize_t n = read(in_.fd, buf + end, size - end);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = "cannot read " + in_.name + ": " + std::strerror(errno);
                return false;
            }
            if (n == 0) {
                eof = true;
                break;
            }
            end += static_cast<std::size_t>(n);
            break;
        }
        return true;
    }
    bool eof = false;
    std::string error;

private:
    input& in_;
};

}  // namespace

void print_error(const std::string& message) {
    std::fprintf(stderr, "hkconv: %s\n", message.c_str());
}

std::string describe(const position& pos, const std::string& name) {
    return name + ":" + at(pos);
}

converter::converter(const hkhost::module& mod, const hkhost::codeset& from,
                     const hkhost::codeset& to, const options& opts, output& out)
    : mod_(mod), from_(from), to_(to), opts_(opts), out_(out) {}

file_outcome converter::convert(input& in) {
    return opts_.string_mode ? whole(in) : stream(in, false);
}

file_outcome converter::check(input& in) { return stream(in, true); }

namespace {

// The length of the invalid sequence at the start of bytes, as the module
// sees it: the shortest prefix that a discarding conversion consumes.
std::size_t invalid_length(hkhost::conversion& probe, std::string_view bytes) {
    std::array<char, 64> scratch;
    for (std::size_t k = 1; k <= bytes.size(); ++k) {
        probe.reset(scratch);
        hkhost::result r = probe.convert(bytes.substr(0, k), scratch);
        if (r.consumed > 0) return r.consumed;
    }
    return bytes.size();
}

}  // namespace

// Converts one input a character at a time, so that every character that
// has no form and every invalid sequence is seen with its place. The module
// carries composition and escape matching across the calls; a character
// cut by the end of the buffer is carried to the next read.
file_outcome converter::stream(input& in, bool checking) {
    const unsigned base = checking ? 0u : base_flags(opts_);
    const unsigned on_invalid =
        checking ? hkhost::ILLEGAL_DISCARD : invalid_flag(opts_.invalid);
    auto opened = mod_.open(base);
    if (auto* e = std::get_if<hkhost::load_error>(&opened)) {
        print_error(e->message);
        return {exit_trouble, false};
    }
    hkhost::conversion& conv = std::get<hkhost::conversion>(opened);
    std::optional<hkhost::conversion> probe;

    std::vector<char> inbuf(in_buffer_size);
    std::vector<char> outbuf(out_buffer_size);
    std::size_t begin = 0, end = 0, used = 0;
    reader rd(in);
    tracker track(from_.family);
    check_report report;
    totals file;
    std::optional<position> first_unmappable, first_invalid;

    auto flush = [&]() -> bool {
        if (checking) {
            used = 0;
            return true;
        }
        bool ok = out_.write(outbuf.data(), used);
        file.bytes_out += used;
        used = 0;
        if (!ok) print_error(out_.error());
        return ok;
    };
    auto room = [&]() { return std::span<char>(outbuf.data() + used, outbuf.size() - used); };
    // Runs one call, making room in the output when it is full.
    // A call that made no progress for want of room is repeated after the
    // buffer is written out; one that made some returns, and the loop goes on.
    auto run = [&](auto call) -> hkhost::result {
        while (true) {
            hkhost::result r = call();
            used += r.written;
            if (r.code != hkhost::status::output_full || r.consumed > 0 || r.written > 0 ||
                used == 0)
                return r;
            if (!flush()) return hkhost::result{hkhost::status::other, EIO, 0, 0, 0};
        }
    };
    auto finish = [&](file_outcome outcome) {
        sum_.bytes_in += file.bytes_in;
        sum_.unmappable += file.unmappable;
        sum_.unmappable_bytes += file.unmappable_bytes;
        sum_.invalid += file.invalid;
        sum_.bytes_out += file.bytes_out;
        return outcome;
    };
    // Writes what the module still holds; then what is buffered.
    auto drain = [&]() -> bool {
        while (true) {
            hkhost::result r = run([&] { return conv.reset(room()); });
            if (r.code != hkhost::status::output_full || used == 0) break;
            if (!flush()) return false;
        }
        return flush();
    };

    std::size_t extra = 0;  // bytes beyond the expected length, after EINVAL
    while (true) {
        if (begin == end) {
            if (rd.eof) break;
            if (!rd.refill(begin, end, inbuf.data(), inbuf.size())) {
                print_error(rd.error);
                return finish({exit_trouble, false});
            }
            continue;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(inbuf.data() + begin);
        std::size_t avail = end - begin;
        std::size_t want = hkhost::char_length(from_.family, p, SIZE_MAX) + extra;
        if (want > avail && !rd.eof) {
            if (!rd.refill(begin, end, inbuf.data(), inbuf.size())) {
                print_error(rd.error);
                return finish({exit_trouble, false});
            }
            continue;
        }
        std::string_view window(inbuf.data() + begin, std::min(want, avail));
        const position here = track.where();
        hkhost::result r = run([&] { return conv.convert(window, room()); });
        if (checking) used = 0;
        if (r.consumed > 0) {
            track.advance(p, r.consumed);
            begin += r.consumed;
            file.bytes_in += r.consumed;
            extra = 0;
        }
        switch (r.code) {
            case hkhost::status::ok:
                if (r.count > 0) {
                    ++file.unmappable;
                    file.unmappable_bytes += r.count;
                    if (!first_unmappable) first_unmappable = here;
                    if (checking)
                        report.note(report.unmappable,
                                    std::string(window.data(), window.data() + r.consumed), here);
                } else if (checking) {
                    ++report.converted;
                }
                continue;
            case hkhost::status::incomplete:
                if (r.consumed > 0) continue;
                if (window.size() >= max_char_bytes) {
                    print_error(in.name + ": the module reads no character from the bytes " +
                                hex_bytes(p, window.size()));
                    return finish({exit_trouble, false});
                }
                if (window.size() < avail) {
                    ++extra;
                    continue;
                }
                if (!rd.eof) {
                    ++extra;
                    continue;
                }
                {
                    std::string bytes = hex_bytes(p, avail);
                    if (checking) {
                        report.cut_off = {bytes, here};
                        begin = end;
                        continue;
                    }
                    drain();
                    print_error(in.name + ": incomplete character at end of input (bytes " + bytes +
                                " at byte " + std::to_string(here.offset) + ")");
                    return finish({exit_conversion, false});
                }
            case hkhost::status::invalid: {
                if (r.consumed > 0) continue;
                if (!probe) {
                    auto opened_probe = mod_.open(hkhost::ILLEGAL_DISCARD);
                    if (auto* e = std::get_if<hkhost::load_error>(&opened_probe)) {
                        print_error(e->message);
                        return finish({exit_trouble, false});
                    }
                    probe.emplace(std::move(std::get<hkhost::conversion>(opened_probe)));
                }
                std::size_t len = invalid_length(*probe, window);
                std::string bytes(window.substr(0, len));
                if (on_invalid == 0) {
                    drain();
                    print_error(describe(here, in.name) + ": cannot convert: invalid bytes " +
                                hex_bytes(p, len) + " at byte " + std::to_string(here.offset));
                    return finish({exit_conversion, false});
                }
                if (checking) report.note(report.invalid, bytes, here);
                if (!first_invalid) first_invalid = here;
                ++file.invalid;
                // Let the module handle this one sequence its own way.
                conv.set_flags(base | on_invalid);
                std::string_view seq = window.substr(0, len);
                hkhost::result h = run([&] { return conv.convert(seq, room()); });
                conv.set_flags(base);
                if (checking) used = 0;
                if (h.consumed == 0) {
                    print_error(in.name + ": the module did not take the invalid bytes " +
                                hex_bytes(p, len));
                    return finish({exit_trouble, false});
                }
                track.advance(p, h.consumed);
                begin += h.consumed;
                file.bytes_in += h.consumed;
                extra = 0;
                continue;
            }
            case hkhost::status::output_full:
                if (r.consumed > 0 || r.written > 0) continue;
                print_error(in.name + ": the converted form of one character does not fit " +
                            std::to_string(outbuf.size()) + " bytes");
                return finish({exit_trouble, false});
            default:
                if (r.error_number == EIO) return finish({exit_trouble, false});
                print_error(in.name + ": conversion failed: " + std::strerror(r.error_number));
                return finish({exit_trouble, false});
        }
    }
    if (!drain()) return finish({exit_trouble, false});

    if (checking) {
        std::uint64_t lost_unmappable = 0, lost_invalid = 0;
        for (const auto& [bytes, f] : report.unmappable) lost_unmappable += f.count;
        for (const auto& [bytes, f] : report.invalid) lost_invalid += f.count;
        bool lost = lost_unmappable + lost_invalid > 0 || report.cut_off;
        std::printf("%s: %s convert to %s", in.name.c_str(),
                    plural(report.converted, "character", "characters").c_str(),
                    std::string(to_.name).c_str());
        if (lost_unmappable)
            std::printf(", %s without a %s form", plural(lost_unmappable, "character", "characters").c_str(),
                        std::string(to_.name).c_str());
        if (lost_invalid)
            std::printf(", %s", plural(lost_invalid, "invalid sequence", "invalid sequences").c_str());
        if (report.cut_off) std::printf(", an incomplete character at the end");
        std::printf("\n");
        for (const auto& [bytes, f] : in_order(report.unmappable))
            std::printf("  %s has no %s form: %s, first at %s\n",
                        describe_char(bytes, from_.family).c_str(), std::string(to_.name).c_str(),
                        plural(f.count, "time", "times").c_str(), at(f.first).c_str());
        for (const auto& [bytes, f] : in_order(report.invalid))
            std::printf("  invalid bytes %s: %s, first at %s (byte %" PRIu64 ")\n",
                        hex_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).c_str(),
                        plural(f.count, "time", "times").c_str(), at(f.first).c_str(),
                        f.first.offset);
        if (report.cut_off)
            std::printf("  incomplete character at end of input: bytes %s at %s (byte %" PRIu64 ")\n",
                        report.cut_off->first.c_str(), at(report.cut_off->second).c_str(),
                        report.cut_off->second.offset);
        std::fflush(stdout);
        return finish({lost ? exit_conversion : exit_ok, true});
    }

    // What a discarding mode left out makes the status 1, as with iconv -c.
    bool omitted_invalid = opts_.invalid == invalid_mode::discard && file.invalid > 0;
    bool omitted_unmappable = opts_.unmappable == unmappable_mode::discard && file.unmappable > 0;
    if (omitted_invalid || omitted_unmappable) {
        std::string what;
        if (omitted_unmappable)
            what = plural(file.unmappable, "character", "characters") + " without a " +
                   std::string(to_.name) + " form (first at " + at(*first_unmappable) + ")";
        if (omitted_invalid)
            what += (what.empty() ? "" : " and ") +
                    plural(file.invalid, "invalid sequence", "invalid sequences") +
                    " (first at " + at(*first_invalid) + ")";
        print_error(in.name + ": omitted " + what);
        return finish({exit_conversion, true});
    }
    return finish({exit_ok, true});
}

// Converts a whole file with one whole-string call: the file is read into
// memory, and the output buffer grows until the result fits.
file_outcome converter::whole(input& in) {
    std::vector<char> text;
    std::array<char, 64 * 1024> chunk;
    while (true) {
        ssize_t n = read(in.fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            print_error("cannot read " + in.name + ": " + std::strerror(errno));
            return {exit_trouble, false};
        }
        if (n == 0) break;
        text.insert(text.end(), chunk.begin(), chunk.begin() + n);
    }
    int flags = 0;
    if (opts_.skip_nul) flags |= hkhost::SKIP_NUL;
    if (opts_.invalid == invalid_mode::replace) flags |= hkhost::ILLEGAL_REPLACE_CHAR;

    std::vector<char> out(text.size() * 2 + 64);
    hkhost::result r;
    while (true) {
        r = mod_.convert_string(std::string_view(text.data(), text.size()), out, flags);
        if (r.code != hkhost::status::output_full || out.size() > text.size() * 64 + 4096) break;
        out.resize(out.size() * 2);
    }
    sum_.bytes_in += r.consumed;
    sum_.unmappable_bytes += r.count;
    if (!out_.write(out.data(), r.written)) {
        print_error(out_.error());
        return {exit_trouble, false};
    }
    sum_.bytes_out += r.written;

    tracker track(from_.family);
    track.advance(reinterpret_cast<const unsigned char*>(text.data()), r.consumed);
    const position here = track.where();
    const auto* rest = reinterpret_cast<const unsigned char*>(text.data()) + r.consumed;
    std::size_t left = text.size() - r.consumed;
    switch (r.code) {
        case hkhost::status::ok:
            if (left > 0) {
                print_error(describe(here, in.name) + ": stopped at a NUL byte at byte " +
                            std::to_string(here.offset) + "; use --skip-nul to drop NUL bytes");
                return {exit_conversion, false};
            }
            return {exit_ok, true};
        case hkhost::status::invalid: {
            auto opened = mod_.open(hkhost::ILLEGAL_DISCARD);
            std::size_t len = 1;
            if (auto* probe = std::get_if<hkhost::conversion>(&opened))
                len = invalid_length(*probe, std::string_view(reinterpret_cast<const char*>(rest),
                                                                   std::min<std::size_t>(left, 8)));
            print_error(describe(here, in.name) + ": cannot convert: invalid bytes " +
                        hex_bytes(rest, len) + " at byte " + std::to_string(here.offset));
            return {exit_conversion, false};
        }
        case hkhost::status::incomplete:
            print_error(in.name + ": incomplete character at end of input (bytes " +
                        hex_bytes(rest, left) + " at byte " + std::to_string(here.offset) + ")");
            return {exit_conversion, false};
        default:
            print_error(in.name + ": conversion failed: " + std::strerror(r.error_number));
            return {exit_trouble, false};
    }
}

}  // namespace hkcli
