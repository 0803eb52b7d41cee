/*
 * Supplies the definitions that the header's extern template declaration keeps other sources from
 * instantiating.
 */
#include "common/line_reader.h"

template class BasicLineReader<asio::ip::tcp::socket>;
