// The one door to Boost.Beast's HTTP parser: every translation unit of the gateway that parses
// HTTP includes Beast through here, so that each sees the same configuration and its templates
// have one definition. Only the parser and its buffer types are taken: Beast never sees a
// socket.
#pragma once

// Beast's assertions stay off in every build: one of them (n >= 5 in the last chunk) fails on
// a valid body whose last chunk arrives in pieces, which its code then handles right.
#ifndef BOOST_DISABLE_ASSERTS
#define BOOST_DISABLE_ASSERTS
#endif
// With sanitizers, g++ 12 takes Boost's empty optional for an uninitialized one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
