// The one translation unit that holds Boost.Asio's implementation (with TLS).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
