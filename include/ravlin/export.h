// Export macro and the one platform switch of the public headers.
#ifndef RAVLIN_EXPORT_H
#define RAVLIN_EXPORT_H

// RAVLIN_BUILDING is defined while the library itself is compiled;
// RAVLIN_STATIC when a program links the library's objects directly.
#if defined(_WIN32)
#if defined(RAVLIN_STATIC)
#define RAVLIN_API
#elif defined(RAVLIN_BUILDING)
#define RAVLIN_API __declspec(dllexport)
#else
#define RAVLIN_API __declspec(dllimport)
#endif
// ISocket::address() returns the peer's sockaddr_in by value.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#define RAVLIN_API __attribute__((visibility("default")))
#include <netinet/in.h>
#endif

#endif
