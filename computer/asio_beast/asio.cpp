// Asio's implementation, compiled once for the whole project: every target
// sees BOOST_ASIO_SEPARATE_COMPILATION (see ../CMakeLists.txt), so its headers
// only declare what is defined here.
#include <boost/asio/impl/src.hpp>
