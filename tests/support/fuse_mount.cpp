/*
 * A small read-only FUSE server. The constructor enters a private mount namespace, opens
 * /dev/fuse, mounts it and then starts a thread, which reads one request at a time and answers it
 * under the request's unique id. Node ids are worked out from the order of the file names, so
 * nothing is kept per open file. A failed step leaves its reason in error_ and no thread, which is
 * how the destructor knows that there is nothing to unmount.
 */
#include "support/fuse_mount.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/test_support.h"

namespace hollin::test {
namespace {

constexpr uint64_t kRoot = FUSE_ROOT_ID;
constexpr uint32_t kMaxRead = 128 * 1024;

// Callers pass a positive errno, which the protocol wants negated. An error goes out as the header
// alone, and len counts the header too. Header and data leave in one writev because the kernel
// takes each write as one whole reply.
void reply(int fd, const fuse_in_header& in, int error, const void* data = nullptr, size_t size = 0) {
  fuse_out_header out{};
  out.len = static_cast<uint32_t>(sizeof out + (error == 0 ? size : 0));
  out.error = -error;
  out.unique = in.unique;
  iovec iov[2] = {{&out, sizeof out}, {const_cast<void*>(data), error == 0 ? size : 0}};
  (void)::writev(fd, iov, data != nullptr && error == 0 ? 2 : 1);
}

}  // namespace

FuseMount::FuseMount(const std::string& point, std::map<std::string, std::string> files)
    : point_(point), files_(std::move(files)) {
  // Must come before the mount, which would otherwise show outside. The server thread, started
  // later, inherits this namespace.
  if (error_ = enter_private_mount_namespace(); !error_.empty()) return;
  fuse_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fuse_.valid()) {
    error_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  // The fd option ties the mount to the open descriptor; rootmode is octal, and 40000 is the
  // directory type.
  const std::string options = "fd=" + std::to_string(fuse_.get()) + ",rootmode=40000,user_id=" +
                              std::to_string(::geteuid()) + ",group_id=" + std::to_string(::getegid());
  if (::mount("hollin-test", point.c_str(), "fuse.hollin-test", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = std::string("mount: ") + std::strerror(errno);
    return;
  }
  server_ = std::thread([this] { serve(); });
}

// The unmount acts on the calling thread's namespace, so destroy the object on the thread that
// made it. MNT_DETACH works even while a file is in use; the connection may then stay open, and
// stop_ ends the loop instead of ENODEV.
FuseMount::~FuseMount() {
  if (!server_.joinable()) return;
  ::umount2(point_.c_str(), MNT_DETACH);
  stop_ = true;
  server_.join();
}

void FuseMount::serve() {
  // Node ids: the root, then the files in name order.
  std::vector<std::string> names;
  // The map is sorted, so files "a" and "b" get nodes 2 and 3, at indexes 0 and 1.
  for (const auto& [name, real] : files_) names.push_back(name);
  auto attr_of = [&](uint64_t node, fuse_attr& a) -> bool {
    a = fuse_attr{};
    a.ino = node;
    a.uid = ::geteuid();
    a.gid = ::getegid();
    a.blksize = 4096;
    if (node == kRoot) {
      a.mode = S_IFDIR | 0755;
      a.nlink = 2;
      return true;
    }
    // The test for less than 2 comes first because the unsigned subtraction would wrap.
    if (node < 2 || node - 2 >= names.size()) return false;
    struct stat st {};
    if (::stat(files_[names[node - 2]].c_str(), &st) != 0) return false;
    // Executable whatever the real file's mode is, so that programs can be run from the mount.
    a.mode = S_IFREG | 0755;
    a.nlink = 1;
    a.size = static_cast<uint64_t>(st.st_size);
    // Blocks count 512 bytes, rounded up: 1000 bytes take 2.
    a.blocks = (a.size + 511) / 512;
    return true;
  };
  // The kernel hands over a request whole and refuses a read whose buffer is too small.
  std::vector<char> buf(kMaxRead + 64 * 1024);
  std::vector<char> data(kMaxRead);
  const int fd = fuse_.get();
  while (!stop_) {
    // Wakes at least every 50 ms to look at stop_.
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // ENOENT means that the request was withdrawn before it was read.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // ENODEV: unmounted
    }
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    std::memcpy(&in, buf.data(), sizeof in);
    const char* arg = buf.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = kMaxRead;
        out.max_write = 4096;
        out.max_pages = kMaxRead / 4096;
        reply(fd, in, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        // The kernel may reuse these attributes for 60 seconds, so a change to the real file can
        // show late.
        out.attr_valid = 60;
        if (!attr_of(in.nodeid, out.attr)) reply(fd, in, ENOENT);
        else reply(fd, in, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        std::string name(arg);
        auto it = std::find(names.begin(), names.end(), name);
        fuse_entry_out out{};
        if (in.nodeid != kRoot || it == names.end()) {
          reply(fd, in, ENOENT);
          break;
        }
        out.nodeid = 2 + static_cast<uint64_t>(it - names.begin());
        out.entry_valid = out.attr_valid = 60;
        if (!attr_of(out.nodeid, out.attr)) reply(fd, in, ENOENT);
        else reply(fd, in, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN: {
        fuse_open_out out{};
        // The handle is the node id, so reads find the file by it and release has nothing to free.
        out.fh = in.nodeid;
        out.open_flags = FOPEN_KEEP_CACHE;
        reply(fd, in, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ: {
        fuse_read_in rd{};
        std::memcpy(&rd, arg, sizeof rd);
        if (rd.fh < 2 || rd.fh - 2 >= names.size()) {
          reply(fd, in, EBADF);
          break;
        }
        int file = ::open(files_[names[rd.fh - 2]].c_str(), O_RDONLY | O_CLOEXEC);
        // At the end of the file pread gives 0, and a reply without data tells the kernel so.
        ssize_t got = file < 0 ? -1 : ::pread(file, data.data(), std::min<size_t>(rd.size, data.size()),
                                               static_cast<off_t>(rd.offset));
        if (file >= 0) ::close(file);
        if (got < 0) reply(fd, in, EIO);
        else reply(fd, in, 0, data.data(), static_cast<size_t>(got));
        break;
      }
      case FUSE_RELEASE:
      case FUSE_FLUSH:
        reply(fd, in, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // these take no answer
      default:
        // Listing the folder ends here too: files are reached by name alone.
        reply(fd, in, ENOSYS);
    }
  }
}

}  // namespace hollin::test
