// The one translation unit that compiles Asio and Asio's SSL support.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
