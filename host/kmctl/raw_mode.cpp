// kmctl raw: framed requests on one descriptor, responses on another.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "raw_mode.h"
#include "ta_runtime.h"

namespace kmctl {
namespace {

// Four little-endian 32-bit words: command, caller, response capacity and request length. The
// request bytes follow.
constexpr size_t kHeaderSize = 16;

// Reads up to n bytes; returns how many arrived before end of input, or -1
// on a read error.
ssize_t ReadFull(int fd, uint8_t* p, size_t n) {
    // A pipe may deliver a frame in pieces, so reading goes on until n bytes or end of input; a
    // count below n therefore means the input ended. With n 0 it returns 0 without reading.
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// write may accept only part of the buffer, so the rest is offered again. After a false return,
// part of the data may already have gone out.
bool WriteFull(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Each byte is widened before its shift, because a byte of 128 or more shifted by 24 would not fit
// a signed int. Bytes 10 27 00 00 give 0x2710, or 10000.
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One response frame in a single write: i32 result, u32 M, M bytes.
bool WriteResponse(int fd, int32_t result, std::vector<uint8_t>* bytes) {
    std::vector<uint8_t> frame(8 + bytes->size());
    // The cast keeps the bit pattern, so a result of -1 goes out as ff ff ff ff.
    PutU32(frame.data(), static_cast<uint32_t>(result));
    PutU32(frame.data() + 4, static_cast<uint32_t>(bytes->size()));
    std::copy(bytes->begin(), bytes->end(), frame.begin() + 8);
    bool ok = WriteFull(fd, frame.data(), frame.size());
    // A response may carry the auth-token key.
    OPENSSL_cleanse(frame.data(), frame.size());
    // The caller's vector is zeroed too, even when the write failed, so its contents are gone
    // after this call.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return ok;
}

int Fail(const char* message) {
    fprintf(stderr, "kmctl raw: %s\n", message);
    return 1;
}

// One runtime serves every frame until the input ends, and each response is written before the
// next header is read. The return value is the exit status.
int Serve(int in_fd, int out_fd) {
    gfhost::TaRuntime runtime;
    for (;;) {
        uint8_t header[kHeaderSize];
        ssize_t got = ReadFull(in_fd, header, sizeof(header));
        if (got < 0) return Fail("cannot read standard input");
        // Ending is clean only between frames; 1 to 15 header bytes count as truncation.
        if (got == 0) return 0;  // clean end of input
        if (static_cast<size_t>(got) < sizeof(header)) {
            return Fail("truncated frame header at end of input");
        }
        const uint32_t command = GetU32(header);
        const uint32_t caller = GetU32(header + 4);
        const uint32_t capacity = GetU32(header + 8);
        const uint32_t n = GetU32(header + 12);
        // Checked before the request buffer is allocated, since n comes from the input and could
        // ask for almost 4 GiB. The body is still unread, so the stream could not go on in step,
        // and serving ends without a response.
        if (n > gfhost::kMaxFrameBytes || capacity > gfhost::kMaxFrameBytes) {
            fprintf(stderr,
                    "kmctl raw: frame too large (request %u bytes, response capacity %u bytes; "
                    "limit %u)\n",
                    n, capacity, gfhost::kMaxFrameBytes);
            return 1;
        }
        std::vector<uint8_t> request(n);
        got = ReadFull(in_fd, request.data(), n);
        if (got < 0) return Fail("cannot read standard input");
        if (static_cast<size_t>(got) < n) return Fail("truncated frame body at end of input");

        gfhost::InvokeResult result;
        // The body has already been read, so the stream stays in step: this frame gets an ordinary
        // response with result 2 and the next one is served. The check also keeps the cast to
        // Caller below within the known values.
        if (caller > static_cast<uint32_t>(gfhost::Caller::kOtherTa)) {
            // Refused before the TA: there is no such caller identity.
            fprintf(stderr, "kmctl raw: unknown caller %u\n", caller);
            result.result = 2;
        } else {
            result = runtime.Invoke(command, static_cast<gfhost::Caller>(caller), request,
                                    capacity);
        }
        // Zeroed on both paths, before a write that may block for as long as the reader does.
        OPENSSL_cleanse(request.data(), request.size());
        if (!WriteResponse(out_fd, result.result, &result.response)) {
            return Fail("cannot write standard output");
        }
    }
}

}  // namespace

// Returns false with the reason in error. RunRawCommand calls this before RunRaw, so the settings
// are in place when Serve creates the runtime.
bool ConfigureHost(const HostOptions& options, std::string* error) {
    gfhost::Settings settings;
    settings.state_dir = options.state_dir;
    settings.gvb_file = options.gvb_file;
    return gfhost::Configure(settings, error);
}

int RunRaw(int in_fd, int out_fd) {
    // A reader that goes away is reported as a write error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    // Unwinding destroys the runtime before the message is printed. Only allocation failure is
    // turned into a status; other exceptions pass to the caller.
    try {
        return Serve(in_fd, out_fd);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    }
}

}  // namespace kmctl
