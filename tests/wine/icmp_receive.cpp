// The smallest program that shows what Wine does to a UDP socket after an ICMP "port unreachable":
// a connected socket with one overlapped receive outstanding sends to a port where nothing
// listens, then a server starts on that port and echoes what the socket sends. Prints one line per
// step; tests/wine/icmp_smoke.sh records them. Plain Winsock and an I/O completion port, nothing
// of skerrow's.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

SOCKET bound_udp(u_short port, DWORD flags) {
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, flags);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::printf("bind failed %d\n", ::WSAGetLastError());
  return s;
}

struct Receive {
  OVERLAPPED overlapped{};
  WSABUF buffer{};
  char data[64];
  DWORD flags = 0;
};

// Posts a new overlapped receive (the previous one has completed or is abandoned).
Receive* post(SOCKET s) {
  auto* r = new Receive;  // left to the process: a receive that never completes must keep its memory
  r->buffer.buf = r->data;
  r->buffer.len = sizeof r->data;
  DWORD n = 0;
  if (::WSARecv(s, &r->buffer, 1, &n, &r->flags, &r->overlapped, nullptr) != 0 && ::WSAGetLastError() != WSA_IO_PENDING) {
    std::printf("WSARecv failed %d\n", ::WSAGetLastError());
  }
  return r;
}

// One completion within two seconds: "delivered N", "error E" or "nothing".
void completion(HANDLE port, const char* step) {
  DWORD n = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  const BOOL ok = ::GetQueuedCompletionStatus(port, &n, &key, &overlapped, 2000);
  if (ok) std::printf("%s: delivered %lu\n", step, n);
  else if (overlapped != nullptr) std::printf("%s: error %lu\n", step, ::GetLastError());
  else std::printf("%s: nothing\n", step);
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  const u_short port = static_cast<u_short>(argc > 1 ? std::atoi(argv[1]) : 39123);
  SOCKET client = bound_udp(0, WSA_FLAG_OVERLAPPED);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
  HANDLE iocp = ::CreateIoCompletionPort(reinterpret_cast<HANDLE>(client), nullptr, 1, 0);

  post(client);
  ::send(client, "ping", 4, 0);
  completion(iocp, "nothing listens");

  SOCKET server = bound_udp(port, 0);
  post(client);
  for (int i = 1; i <= 3; ++i) {
    const int sent = ::send(client, "ping", 4, 0);
    if (sent < 0) std::printf("echo %d: send error %d\n", i, ::WSAGetLastError());
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(server, &readable);
    timeval wait{2, 0};
    if (::select(0, &readable, nullptr, nullptr, &wait) == 1) {
      char b[64];
      sockaddr_in from{};
      int from_len = sizeof from;
      const int n = ::recvfrom(server, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      ::sendto(server, b, n, 0, reinterpret_cast<sockaddr*>(&from), from_len);
      char step[32];
      std::snprintf(step, sizeof step, "echo %d", i);
      completion(iocp, step);
    } else {
      std::printf("echo %d: the server got nothing\n", i);
    }
  }

  // A new socket, as a session that starts again makes one.
  SOCKET fresh = bound_udp(0, WSA_FLAG_OVERLAPPED);
  ::connect(fresh, reinterpret_cast<sockaddr*>(&to), sizeof to);
  HANDLE iocp2 = ::CreateIoCompletionPort(reinterpret_cast<HANDLE>(fresh), nullptr, 2, 0);
  post(fresh);
  ::send(fresh, "ping", 4, 0);
  char b[64];
  sockaddr_in from{};
  int from_len = sizeof from;
  const int n = ::recvfrom(server, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ::sendto(server, b, n, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  completion(iocp2, "new socket");
  return 0;
}
