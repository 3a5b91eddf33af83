#pragma once

// The platform's socket headers (BSD sockets or Winsock), for the types the
// socket wrapper's declarations share (sockaddr_in, in_addr, pollfd). Where the
// calls differ is not here: xudp.cpp's platform section, udpsocket_linux.cpp
// and udpsocket_win.cpp know that.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
