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
// ISocket::address() returns the peer's sockaddr_in by value, and
// GetRavlinSocketAddress fills a sockaddr_storage. winsock2.h
// brings in windows.h: without min/max macros, so std::min and std::max still
// work in every file that includes a Ravlin header, and without its rarely used
// parts, whose macros (interface, small) clash with ordinary names.
#ifndef NOMINMAX
#define NOMINMAX
#define RAVLIN_DEFINED_NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#define RAVLIN_DEFINED_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#ifdef RAVLIN_DEFINED_NOMINMAX
#undef NOMINMAX
#undef RAVLIN_DEFINED_NOMINMAX
#endif
#ifdef RAVLIN_DEFINED_LEAN_AND_MEAN
#undef WIN32_LEAN_AND_MEAN
#undef RAVLIN_DEFINED_LEAN_AND_MEAN
#endif
#else
#define RAVLIN_API __attribute__((visibility("default")))
#include <netinet/in.h>
#endif

#endif
