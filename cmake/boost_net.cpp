// The compiled part of Boost.Asio and Boost.Beast, built once for the whole
// build (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION
// are set for every file; see cmake/packages.cmake).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
