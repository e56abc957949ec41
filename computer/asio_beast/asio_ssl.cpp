// The TLS part of Asio, compiled once; a file of its own so that it builds
// in parallel with the rest of Asio.
#include <boost/asio/ssl/impl/src.hpp>
