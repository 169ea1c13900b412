// An open conversion of the static engine driven one call at a time, with
// each call's view of the buffers, and the naming of parameterised cases.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "generic_iconv/generic_iconv.h"

namespace hktest {

// An open conversion with one converting call's view of the buffers.
struct conversion {
    generic_iconv_state* st;
    explicit conversion(unsigned flags = 0)
        : st(static_cast<generic_iconv_state*>(_icv_open_attr(static_cast<int>(flags), nullptr))) {}
    ~conversion() { _icv_close(st); }
    conversion(const conversion&) = delete;
    conversion& operator=(const conversion&) = delete;

    struct call {
        size_t result;
        int err;
        std::string out;
        size_t consumed;
        size_t in_left;
        size_t out_left;
    };

    call convert(const std::string& in, size_t room) {
        std::string buf(room + 1, '\x7E');
        const char* inp = in.data();
        size_t inleft = in.size();
        char* out = buf.data();
        size_t outleft = room;
        errno = 0;
        const size_t r = _icv_iconv(st, &inp, &inleft, &out, &outleft);
        const int err = errno;
        // Nothing is written past the room given.
        EXPECT_EQ(buf[room], '\x7E');
        EXPECT_EQ(static_cast<size_t>(out - buf.data()) + outleft, room);
        EXPECT_EQ(static_cast<size_t>(inp - in.data()) + inleft, in.size());
        return {r,
                err,
                std::string(buf.data(), static_cast<size_t>(out - buf.data())),
                static_cast<size_t>(inp - in.data()),
                inleft,
                outleft};
    }

    call reset(size_t room) {
        std::string buf(room + 1, '\x7E');
        char* out = buf.data();
        size_t outleft = room;
        errno = 0;
        const size_t r = _icv_iconv(st, nullptr, nullptr, &out, &outleft);
        const int err = errno;
        EXPECT_EQ(buf[room], '\x7E');
        return {r, err, std::string(buf.data(), static_cast<size_t>(out - buf.data())), 0, 0,
                outleft};
    }
};

// Names parameterised cases after their `name` member.
struct by_name {
    template <class P>
    std::string operator()(const testing::TestParamInfo<P>& p) const {
        return p.param.name;
    }
};

}  // namespace hktest
