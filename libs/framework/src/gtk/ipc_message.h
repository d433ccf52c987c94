#pragma once
// The page's calls carried as user messages between the web process
// extension and the application, beside the IPC scheme: what a call and its
// answer hold, and how a large body travels (in a memory file
// whose descriptor goes with the message, read with one copy on the other
// side; a reply buffer is made in its file, and the file filled again for a
// later reply once the extension says it has read it).
// Shared by the application and the extension; needs only GLib.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace fw::gtk::ipc_message {

// The one message name, both ways.
inline constexpr const char* kName = "velmio-ipc";
// A call of a command that opens a port (framework/port.h): a call as
// below whose body is inline and whose message carries one descriptor, the
// application's end of a sequenced-packet socket pair; the answer is an
// ordinary one. Each message on the pair is one datagram: the tag byte, then
// at most kPortMessageMax bytes.
inline constexpr const char* kPortName = "velmio-ipc-port";
inline constexpr std::size_t kPortMessageMax = 65536;
// What may wait at either end of a port for a side that is not reading,
// beyond what the socket holds; a send beyond it is refused.
inline constexpr std::size_t kPortWaitingMax = 4u << 20;
// At most this many messages are handed over in one turn of a main loop, so
// that a side that writes without pause cannot hold the other's thread.
inline constexpr int kPortMessagesPerTurn = 64;
// The send buffer asked of each end of a port (the system may give less).
inline constexpr int kPortSocketBuffer = 1 << 20;
// A call: the URL path ("/echo"), the headers, the body inline, and whether
// the body is instead the first descriptor of the message.
inline constexpr const char* kCallType = "(sa(ss)ayb)";
// The answer: the HTTP status (0: the call was dropped, and the text says
// why), the content type, the body inline, and whether it is instead the
// first descriptor.
inline constexpr const char* kReplyType = "(usayb)";
// A body of at least this many bytes goes in a memory file; one message of a
// LAN data channel (64 KiB) still goes inline, with no writer thread.
inline constexpr std::size_t kInlineMax = 64 * 1024 + 1;

// A reply's memory file, read by the extension: its inode number, which the
// extension sends back under this name once it has read the file, so that
// the application can fill the file again for a later reply.
inline constexpr const char* kReadName = "velmio-ipc-read";
inline constexpr const char* kReadType = "(t)";

// A new memory file of `size` bytes (zeros) sealed against any change of its
// size, so that the application can keep it mapped while the other side
// holds it too (a file cut short under a mapping faults whoever writes
// there). -1 on failure.
inline int new_sized_memory_file(std::size_t size) {
  int fd = memfd_create("velmio-ipc", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The inode number of a descriptor's file, or 0.
inline std::uint64_t file_id(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// A memory file holding `size` bytes of `data`, or -1.
inline int memory_file_with(const void* data, std::size_t size) {
  int fd = memfd_create("velmio-ipc", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const auto* at = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, at + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// The size of what a received descriptor holds, or nothing when it is not a
// regular file.
inline std::optional<std::size_t> file_size(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return static_cast<std::size_t>(st.st_size);
}

// Reads exactly `size` bytes from the start of `fd` into `out`.
inline bool read_exactly(int fd, void* out, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, at + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends one port message, the tag and then `size` bytes of `data`, as one
// datagram without waiting: 1 sent, 0 the socket cannot take it yet, -1 the
// socket is broken (the other end has gone).
inline int send_port_message(int fd, std::uint8_t tag, const void* data, std::size_t size) {
  iovec iov[2] = {{&tag, 1}, {const_cast<void*>(data), size}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = size ? 2 : 1;
  for (;;) {
    if (sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 1;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Receives one port message into `buffer` (1 + kPortMessageMax bytes: the
// tag, then the bytes) without waiting: its length; 0 when nothing waits;
// -1 when the other end has gone or broke the port's rules (an empty
// message, one over the bound, or descriptors, which are discarded). An end
// closed before it read all it was sent has the reset reported once, ahead
// of the messages it sent before it: that is skipped.
inline ssize_t receive_port_message(int fd, std::uint8_t* buffer) {
  iovec iov{buffer, 1 + kPortMessageMax};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  ssize_t n;
  do n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  while (n < 0 && (errno == EINTR || errno == ECONNRESET));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n <= 0 || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ? -1 : n;
}

// Destroys a watch of ours and lets go of it.
inline void drop_source(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

// The first descriptor of a message (a duplicate the caller closes), or -1.
inline int first_fd(GUnixFDList* fds) {
  if (!fds || g_unix_fd_list_get_length(fds) < 1) return -1;
  return g_unix_fd_list_get(fds, 0, nullptr);
}

}  // namespace fw::gtk::ipc_message
