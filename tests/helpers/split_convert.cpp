/*
 * Drives a conversion through its entry points as a call plan says and records in an outcome what
 * the caller sees. run_plan opens a handle and closes it around run_plan_on, which runs one
 * plan_run; convert_whole and convert_pieces just build plans for run_plan, and
 * check_split_invariance compares their outcomes. Inside plan_run, the loop hands over input,
 * makes a converting call, moves its offsets by what was consumed and then does the step's
 * follow-up. Output from converting calls and resets gathers in the same string, in the order the
 * calls were made.
 */
#include "helpers/split_convert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "generic_iconv/generic_iconv.h"

namespace hktest {

entry_points static_engine() { return {_icv_open_attr, _icv_iconv, _icv_close, _icv_iconvctl}; }

namespace {

// A variable that is set but holds no digits gives 0, not `otherwise`, because strtoul returns 0
// when it parses nothing.
uint32_t from_environment(const char* name, uint32_t otherwise) {
    const char* given = std::getenv(name);
    return given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : otherwise;
}

}  // namespace

uint32_t split_rounds(uint32_t usual) { return from_environment("HKCONV_SPLIT_ROUNDS", usual); }
uint32_t split_first_seed() { return from_environment("HKCONV_SPLIT_SEED", 0); }

// The lead byte carries the top bits and each later byte six more: U+4E00 gives E0|4, 80|38 and
// 80|00, so E4 B8 80. Surrogates are not refused; they come out in the three-byte form.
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
constexpr size_t UNTOUCHED = 12345;  // a count the call must leave alone

// AMPLE is SIZE_MAX, a marker and not a size that could be allocated, so it must pass through here
// before a block is made.
size_t room_for(size_t room, size_t input) { return room == AMPLE ? ample_room(input) : room; }

// The state of one run: where the input stands, what comes next in the
// plan, and what the caller has seen so far.
class plan_run {
public:
    plan_run(const entry_points& ep, void* h, const call_plan& plan, const std::string& in,
             const call_observer& watch)
        : ep_(ep), h_(h), plan_(plan), in_(in), watch_(watch) {}

    outcome run() {
        // The bound counts converting calls, including those that fail while the room is still
        // growing. Ten bytes of input allow 64 * 10 + 4096 = 4736 calls before the run stops with
        // -1.
        const size_t max_calls = 64 * in_.size() + 4096;
        for (size_t calls = 0;; ++calls) {
            if (calls == max_calls) return stop(-1, false);  // no progress: the conversion hangs
            const call_step& s = step(calls);
            // More input is due when all given is consumed, when the last call found a character
            // cut short, or when the step asks for it. With nothing left to give, a consumed input
            // leads to the final reset and an EINVAL is final. A step that merely asked goes on
            // with what it has. Empty input makes no converting call at all, just the final reset.
            if (start_ == avail_ || last_error_ == EINVAL || s.more_input) {
                if (avail_ < in_.size()) {
                    avail_ += next_piece();
                } else if (start_ == avail_) {
                    break;
                } else if (last_error_ == EINVAL) {
                    return stop(EINVAL, plan_.flush_at_stop);
                }
            }
            const size_t room = std::max(room_for(s.room, avail_ - start_), min_room_);
            const call_view v = convert_call(room);
            if (!v.variables_agree) return stop(-2, false);
            start_ += v.consumed;
            if (v.result != failed) {
                // An early stop with success leaves the loop rather than returning, so the final
                // reset still runs and the count and status 0 are kept.
                if (!note_success(v)) break;
            } else if (!note_failure(v, room)) {
                return stop(v.err, plan_.flush_at_stop);
            }
            if (const int status = then(s); status != 0) return stop(status, false);
        }
        // The final reset brings out characters still held, with the room of the plan's first
        // step. A failure is reported as E2BIG unless reset has already set -2, which must not be
        // overwritten.
        if (!reset(room_for(step(0).room, 0)) && o_.status != -2) o_.status = E2BIG;
        return o_;
    }

private:
    const call_step& step(size_t n) const {
        static const call_step ample;
        return plan_.calls.empty() ? ample : plan_.calls[n % plan_.calls.size()];
    }

    // The next non-empty piece, no more than what is left.
    size_t next_piece() {
        // Pieces {0, 3} on five bytes give 3 and then 2: the empty piece is passed over and the
        // last one is cut to what is left. The search covers one lap of the list, and a list of
        // nothing but zeros gives one byte, so the input still advances.
        const size_t left = in_.size() - avail_;
        if (plan_.pieces.empty()) return left;
        for (size_t tries = 0; tries < plan_.pieces.size(); ++tries) {
            const size_t piece = plan_.pieces[next_piece_++ % plan_.pieces.size()];
            if (piece > 0) return std::min(piece, left);
        }
        return 1;
    }

    // False when the call stopped early with success: a NUL in string mode.
    bool note_success(const call_view& v) {
        o_.count += v.result;
        last_error_ = 0;
        min_room_ = 0;
        if (start_ == avail_) return true;
        o_.stopped_at = start_;
        return false;
    }

    // False when the error ends the run: all but E2BIG (output taken, more
    // room) and EINVAL (more input).
    bool note_failure(const call_view& v, size_t room) {
        ++o_.failed_calls;
        last_error_ = v.err;
        if (v.err == E2BIG) {
            // A buffer too small for the next character grows.
            const bool progress = v.consumed > 0 || v.written > 0;
            // A call that neither consumed nor wrote would fail the same way again, so the next
            // one gets a byte more: from room 0 the floor becomes 1, then 2, until something
            // moves. Consuming without writing counts as progress, and the floor then drops back
            // to the step's own room.
            min_room_ = progress ? 0 : room + 1;
        }
        return v.err == E2BIG || v.err == EINVAL;
    }

    // A conversion that stops has no count to compare.
    outcome stop(int status, bool flush) {
        o_.status = status;
        o_.stopped_at = start_;
        o_.count = 0;
        // The status is set before the flush because reset replaces it with -2 if the variables
        // disagree. Otherwise the flush changes nothing but the output, and its own failure is not
        // reported.
        if (flush) reset(ample_room(0));
        return o_;
    }

    // For a converting call this runs before run() adds the consumed bytes to start_, so the
    // offset is that of the first byte given. The observer may be empty, hence the test.
    void report(call_view& v) {
        v.handle = h_;
        v.offset = start_;
        if (watch_) watch_(v);
    }

    call_view convert_call(size_t room) {
        // The block starts at the first byte not consumed, so after EINVAL the tail of the last
        // piece is given again, now followed by the new piece.
        exact_block in(std::string_view(in_).substr(start_, avail_ - start_));
        exact_block out(room);
        const char* inp = in.data();
        size_t inleft = in.size();
        char* outp = out.data();
        size_t outleft = room;
        // A call that succeeds need not touch errno, so an old value would otherwise show up in
        // the view as this call's error.
        errno = 0;
        call_view v;
        v.given = in.size();
        v.room = room;
        v.result = ep_.iconv(h_, &inp, &inleft, &outp, &outleft);
        v.err = errno;
        // The pointers are checked before they are used: subtracting or copying from one outside
        // its block would be undefined. If the check fails, consumed and written stay 0 and no
        // output is taken.
        v.variables_agree = in.holds(inp) && out.holds(outp);
        if (v.variables_agree) {
            v.consumed = static_cast<size_t>(inp - in.data());
            v.written = static_cast<size_t>(outp - out.data());
            v.variables_agree = inleft == in.size() - v.consumed && outleft == room - v.written;
            o_.out.append(out.data(), v.written);
        }
        report(v);
        return v;
    }

    // A reset with an output buffer, growing it while the held characters
    // do not fit.
    bool reset(size_t room) {
        // Room grows by one byte a try, for at most 64 tries, and an error other than E2BIG ends
        // them at once. Bytes written by a try that failed are kept, since the next try gets a
        // fresh block.
        for (int tries = 0; tries < 64; ++tries, ++room) {
            exact_block out(room);
            char* outp = out.data();
            size_t outleft = room;
            size_t untouched = UNTOUCHED;
            errno = 0;
            call_view v;
            v.what = call_view::reset;
            v.room = room;
            v.result = ep_.iconv(h_, nullptr, &untouched, &outp, &outleft);
            v.err = errno;
            v.variables_agree = out.holds(outp) && untouched == UNTOUCHED;
            if (v.variables_agree) {
                v.written = static_cast<size_t>(outp - out.data());
                v.variables_agree = outleft == room - v.written;
                o_.out.append(out.data(), v.written);
            }
            report(v);
            if (!v.variables_agree) {
                o_.status = -2;
                return false;
            }
            if (v.result != failed) return true;
            if (v.err != E2BIG) return false;
        }
        return false;
    }

    // A reset that has no output buffer: nothing written, nothing moved.
    bool reset_without_output(bool null_outbuf) {
        // Both counts start at a marker value so that a write to either is noticed. The result of
        // the call does not affect the return value; it reaches the observer through the view.
        size_t untouched = UNTOUCHED;
        size_t room = UNTOUCHED;
        char* null_out = nullptr;
        const char* null_in = nullptr;
        errno = 0;
        call_view v;
        v.what = null_outbuf ? call_view::reset_no_outbuf : call_view::reset_null_output;
        v.result = null_outbuf ? ep_.iconv(h_, nullptr, &untouched, nullptr, &room)
                               : ep_.iconv(h_, &null_in, &untouched, &null_out, &room);
        v.err = errno;
        v.variables_agree = untouched == UNTOUCHED && room == UNTOUCHED && null_out == nullptr;
        report(v);
        return v.variables_agree;
    }

    // A converting call with a non-null input pointer and no input.
    bool empty_call(size_t room) {
        exact_block in(0);
        exact_block out(room);
        const char* inp = in.data();
        size_t inleft = 0;
        char* outp = out.data();
        size_t outleft = room;
        errno = 0;
        call_view v;
        v.what = call_view::empty_call;
        v.room = room;
        v.result = ep_.iconv(h_, &inp, &inleft, &outp, &outleft);
        v.err = errno;
        // Even if the conversion holds characters, this call must not write them: the output
        // pointer and its room have to stay where they were.
        v.variables_agree =
            inp == in.data() && inleft == 0 && outp == out.data() && outleft == room;
        report(v);
        return v.variables_agree;
    }

    // A new behaviour word, read back.
    bool set_flags(int value) {
        call_view v;
        v.what = call_view::set_flags;
        int read = -1;
        v.result = ep_.ctl == nullptr ? failed : static_cast<size_t>(ep_.ctl(h_, ICVCTL_SET_FLAGS, &value));
        // The && order matters: with a null ctl the result is already `failed`, so the second
        // request is never made. `read` starts at -1, which no plan sets, so a request that stores
        // nothing is seen as a mismatch.
        v.variables_agree = v.result == 0 && ep_.ctl(h_, ICVCTL_GET_FLAGS, &read) == 0 && read == value;
        report(v);
        o_.flags_changed = true;
        return v.variables_agree;
    }

    // What the caller does after a call: 0, or the status the run stops with.
    int then(const call_step& s) {
        bool ok = true;
        switch (s.then) {
        case then_do::nothing: break;
        case then_do::reset:
            // The offset is noted before the reset is tried, so a reset that fails is listed too.
            o_.reset_offsets.push_back(start_);
            if (!reset(room_for(s.room, 0))) return o_.status == -2 ? -2 : E2BIG;
            break;
        case then_do::reset_no_outbuf: ok = reset_without_output(true); break;
        case then_do::reset_null_output: ok = reset_without_output(false); break;
        case then_do::empty_call: ok = empty_call(room_for(s.room, 0)); break;
        }
        // The new word is set after the reset or empty call, which therefore still runs under the
        // old one. It is skipped when that step has already failed.
        if (ok && s.new_flags >= 0) ok = set_flags(s.new_flags);
        return ok ? 0 : -2;
    }

    // These are references, not copies, so what they name must outlive the run. run_plan_on makes
    // the object and finishes the run within one expression.
    const entry_points& ep_;
    void* h_;
    const call_plan& plan_;
    const std::string& in_;
    const call_observer& watch_;
    outcome o_;
    size_t start_ = 0;       // first byte not consumed
    size_t avail_ = 0;       // end of the input given so far
    size_t next_piece_ = 0;
    size_t min_room_ = 0;    // grows while a call can write nothing at all
    int last_error_ = 0;     // errno of the last converting call, 0 after success
};

}  // namespace

outcome run_plan_on(const entry_points& ep, void* handle, const call_plan& plan,
                    const std::string& in, const call_observer& watch) {
    return plan_run(ep, handle, plan, in, watch).run();
}

outcome run_plan(const entry_points& ep, const call_plan& plan, const std::string& in,
                 const call_observer& watch) {
    void* h = ep.open_attr(plan.flags, nullptr);
    // Opening reports failure with the pointer value -1, not null. There is then no handle to
    // close, and errno becomes the status.
    if (h == reinterpret_cast<void*>(-1)) {
        outcome o;
        o.status = errno;
        return o;
    }
    outcome o = run_plan_on(ep, h, plan, in, watch);
    ep.close(h);
    return o;
}

outcome convert_whole(const entry_points& ep, int flags, const std::string& in) {
    call_plan plan;
    plan.flags = flags;
    return run_plan(ep, plan, in);
}

outcome convert_pieces(const entry_points& ep, int flags, const std::string& in,
                       const std::vector<size_t>& cuts, size_t room) {
    call_plan plan;
    plan.flags = flags;
    size_t at = 0;
    for (size_t cut : cuts) {
        // Offsets become lengths: cuts {3, 5} give pieces 3 and 2. A repeated cut, or one below an
        // earlier cut, gives 0, which next_piece passes over; the min keeps the subtraction from
        // wrapping.
        plan.pieces.push_back(cut - std::min(cut, at));
        at = std::max(at, cut);
    }
    plan.pieces.push_back(SIZE_MAX);  // the rest
    plan.calls = {call_step{room}};
    return run_plan(ep, plan, in);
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
    // The rooms run from 0 to one byte more than the whole output needs. For 4 bytes in and 6 out
    // that is 8 rooms by 5 cuts, 40 runs. Cuts at 0 and at the end give the input in one piece.
    for (size_t room = 0; room <= max_room; ++room) {
        for (size_t cut = 0; cut <= in.size(); ++cut)
            if (std::string d = compare({cut}, room); !d.empty()) return d;
    }
    // The number of pairs grows with the square of the length, so they are tried for short inputs
    // alone and with just the tightest useful room and the widest. Starting b at a also covers a
    // repeated cut.
    if (in.size() <= max_pairs) {
        for (size_t room : {size_t{1}, max_room})
            for (size_t a = 1; a < in.size(); ++a)
                for (size_t b = a; b < in.size(); ++b)
                    if (std::string d = compare({a, b}, room); !d.empty()) return d;
        // Cutting at every offset gives the input byte by byte: 4 bytes have cuts {1, 2, 3}. This
        // reaches states that two cuts cannot, such as a long character that arrives over four
        // calls.
        std::vector<size_t> every;
        for (size_t i = 1; i < in.size(); ++i) every.push_back(i);
        for (size_t room : {size_t{1}, size_t{2}, max_room})
            if (std::string d = compare(every, room); !d.empty()) return d;
    }
    return {};
}

}  // namespace hktest
