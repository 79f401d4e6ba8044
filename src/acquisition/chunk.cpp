#include "acquisition/chunk.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include "acquisition/acquisition.hpp"

namespace vuzevuz {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// Waits of a few system calls: spins, then yields, then sleeps, where a holder is slow (an open
// on a network file system, say).
class Backoff {
public:
    void pause() {
        ++rounds_;
        if (rounds_ <= 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        } else if (rounds_ <= 128) {
            ::sched_yield();
        } else {
            const timespec ts{0, sleep_ns_};
            ::nanosleep(&ts, nullptr);
            sleep_ns_ = std::min(2 * sleep_ns_, 1'000'000L);
        }
    }

private:
    unsigned rounds_ = 0;
    long sleep_ns_ = 1000;
};

// Descriptors 0, 1 and 2 are the program's standard streams. Where the program closed one, a file
// that the module opens takes its place until it is moved above them. A line meant for standard
// output would land in a file opened for writing; a read-only file or a directory refuses it
// (EBADF), as a closed stream does. So an open with write access holds this lock exclusively
// until its descriptor is above the standard ones, and standard output is taken for a write only
// while the lock is held shared. Takers, many and frequent, count themselves on a slot of their
// thread's, so that threads taking it at once share no cache line; an open waits for the takers
// under way, later takers wait for the open. Each holds it for a system call or a few.
class StandardSlots {
public:
    void lock_shared() {
        std::atomic<unsigned>& takers = own_slot();
        for (;;) {
            takers.fetch_add(1);
            if (!opening_.load()) return;
            takers.fetch_sub(1);
            Backoff b;
            while (opening_.load(std::memory_order_relaxed)) b.pause();
        }
    }
    void unlock_shared() { own_slot().fetch_sub(1, std::memory_order_release); }
    void lock() {
        Backoff b;
        while (opening_.exchange(true)) b.pause();
        for (Slot& s : slots_) {
            Backoff t;
            while (s.takers.load() != 0) t.pause();
        }
    }
    void unlock() { opening_.store(false, std::memory_order_release); }
    // In a child forked while other threads held it: they are not there.
    void reset() {
        for (Slot& s : slots_) s.takers.store(0);
        opening_.store(false);
    }

private:
    static constexpr unsigned kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<unsigned> takers{0};
    };

    std::atomic<unsigned>& own_slot() {
        thread_local const unsigned mine = next_.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slots_[mine].takers;
    }

    Slot slots_[kSlots];
    alignas(64) std::atomic<bool> opening_{false};
    std::atomic<unsigned> next_{0};
};

StandardSlots standard_slots;

StandardSlots& standard_slots_ready() {
    static const bool ready = [] {
        if (const int rc = ::pthread_atfork(nullptr, nullptr, [] { standard_slots.reset(); })) {
            if (rc == ENOMEM) throw std::bad_alloc();
            throw std::system_error(rc, std::generic_category());
        }
        return true;
    }();
    (void)ready;
    return standard_slots;
}

// Holds the lock, keeping errno.
class SlotsGuard {
public:
    explicit SlotsGuard(bool exclusive) : slots_(standard_slots_ready()), exclusive_(exclusive) {
        const int err = errno;
        exclusive_ ? slots_.lock() : slots_.lock_shared();
        errno = err;
    }
    SlotsGuard(const SlotsGuard&) = delete;
    SlotsGuard& operator=(const SlotsGuard&) = delete;
    ~SlotsGuard() { exclusive_ ? slots_.unlock() : slots_.unlock_shared(); }

private:
    StandardSlots& slots_;
    bool exclusive_;
};

int open_raw(const std::string& path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The same open file on a descriptor of 3 or above, or -1. Where none is free (fcntl says EINVAL
// where the limit of descriptors is 3 or less) descriptors have run out: EMFILE.
int dup_high(int fd) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (high < 0 && errno == EINVAL) errno = EMFILE;
    return high;
}

void close_keeping_errno(int fd) {
    const int err = errno;
    ::close(fd);
    errno = err;
}

// `fd` itself when above the standard streams, else moved above them; -1 with errno on failure.
int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int high = dup_high(fd);
    close_keeping_errno(fd);
    return high;
}

}  // namespace

FileHandle open_file(const std::string& path, int flags, mode_t mode) {
    if (!names_file(path)) {
        errno = EINVAL;
        return FileHandle();
    }
    const bool changes = flags & (O_CREAT | O_TRUNC);
    // A file that cannot be written only refuses a write meant for a standard stream.
    if ((flags & O_ACCMODE) == O_RDONLY && !changes) return FileHandle(above_standard(open_raw(path, flags, mode)));
    const SlotsGuard guard(true);
    if (!changes) return FileHandle(above_standard(open_raw(path, flags, mode)));

    // An open that may create or empty the file waits until a descriptor above the standard
    // streams is sure: where none is free, the file is left as it is.
    const int spare = above_standard(::open("/", O_PATH | O_CLOEXEC));
    if (spare < 0) return FileHandle();
    int fd = open_raw(path, flags, mode);
    if (fd < 0 && errno == EMFILE) {
        // The spare may have taken the last descriptor, which the file then takes.
        close_keeping_errno(spare);
        return FileHandle(above_standard(open_raw(path, flags, mode)));
    }
    if (fd < 0 || fd > STDERR_FILENO) {
        close_keeping_errno(spare);
        return FileHandle(fd);
    }
    int moved;
    do moved = ::dup3(fd, spare, O_CLOEXEC);
    while (moved < 0 && errno == EINTR);
    close_keeping_errno(fd);
    if (moved < 0) {
        close_keeping_errno(spare);
        return FileHandle();
    }
    return FileHandle(spare);
}

FileHandle standard_output() {
    const SlotsGuard guard(false);
    return FileHandle(dup_high(STDOUT_FILENO));
}

ssize_t write_standard_output_now(std::string_view bytes) {
    const SlotsGuard guard(false);
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    ssize_t n;
    do n = ::pwritev2(STDOUT_FILENO, &piece, 1, -1, RWF_NOWAIT);
    while (n < 0 && errno == EINTR);
    return n;
}

void make_blocking(const FileHandle& file) {
    const int flags = ::fcntl(file.fd(), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
}

void throw_if_exhausted(int err) {
    if (err == ENOMEM) throw std::bad_alloc();
    if (err == EMFILE || err == ENFILE) throw std::system_error(err, std::generic_category());
}

std::optional<std::size_t> readable_length(const FileHandle& file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) {
        throw_if_exhausted(errno);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uintmax_t>(st.st_size) > static_cast<std::uintmax_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return std::nullopt;
    // An empty file of any kind is a view of no bytes; only a regular file maps with bytes.
    if (!S_ISREG(st.st_mode) && st.st_size != 0) return std::nullopt;
    return static_cast<std::size_t>(st.st_size);
}

std::optional<std::size_t> read_at(const FileHandle& file, std::uint64_t offset, std::size_t length,
                                   std::uint8_t* out) {
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        const ssize_t got = ::pread(file.fd(), out + done, length - done, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_if_exhausted(errno);
            return std::nullopt;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::expected<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(const Acquisition& acq, std::size_t n) {
    const std::string num = std::to_string(n);
    FileHandle data = open_file(acq.join(num + ".bin"), O_RDONLY);
    if (data.fd() < 0) {
        throw_if_exhausted(errno);
        return std::unexpected(AcquisitionError::invalid_path());
    }
    FileHandle index = open_file(acq.join(num + ".idx"), O_RDONLY);
    if (index.fd() < 0) {
        throw_if_exhausted(errno);  // the data file is closed on the way out
        return std::unexpected(AcquisitionError::invalid_path());
    }
    return ReadChunkFile(std::move(data), std::move(index));
}

namespace {

constexpr std::size_t kEntrySize = 8;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

// The bytes are read from the open descriptors rather than through maps: a file that another
// process shortens meanwhile gives a short read, which is the result for a file of that length,
// where a map would fault.
std::expected<std::vector<std::uint8_t>, AcquisitionError> Acquisition::get(std::size_t index) const {
    std::size_t r = index;
    for (std::size_t n = 0;; ++n) {
        auto chunk = ReadChunkFile::open_with_index(*this, n);
        if (!chunk) return std::unexpected(AcquisitionError::index_out_of_bounds());
        const auto index_length = readable_length(chunk->index_file);
        if (!index_length) return std::unexpected(AcquisitionError::invalid_path());
        const std::size_t count = *index_length / kEntrySize;
        if (r >= count) {
            r -= count;
            continue;
        }
        std::uint8_t entry[kEntrySize];
        const auto got = read_at(chunk->index_file, std::uint64_t(r) * kEntrySize, kEntrySize, entry);
        if (!got) return std::unexpected(AcquisitionError::invalid_path());
        if (*got < kEntrySize) return std::unexpected(AcquisitionError::index_out_of_bounds());
        const std::uint32_t offset = le32(entry), length = le32(entry + 4);

        const auto data_length = readable_length(chunk->data_file);
        if (!data_length) return std::unexpected(AcquisitionError::invalid_path());
        if (std::uint64_t(offset) + std::uint64_t(length) > *data_length)
            return std::unexpected(AcquisitionError::index_out_of_bounds());
        std::vector<std::uint8_t> out(length);
        const auto read = read_at(chunk->data_file, offset, length, out.data());
        if (!read) return std::unexpected(AcquisitionError::invalid_path());
        if (*read < length) return std::unexpected(AcquisitionError::index_out_of_bounds());
        return out;
    }
}

std::expected<std::size_t, AcquisitionError> Acquisition::len() const {
    std::size_t total = 0;
    for (std::size_t n = 0;; ++n) {
        auto chunk = ReadChunkFile::open_with_index(*this, n);
        if (!chunk) return total;
        const auto index_length = readable_length(chunk->index_file);
        if (!index_length) return std::unexpected(AcquisitionError::invalid_path());
        total += *index_length / kEntrySize;
    }
}

std::size_t Acquisition::chunk_count() const {
    std::size_t n = 0;
    while (ReadChunkFile::open_with_index(*this, n)) ++n;
    return n;
}

}  // namespace vuzevuz
