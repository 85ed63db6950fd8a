#pragma once

namespace knigi {

// The keys of an alias's group that the drivers read, beside its driver and
// path.

// The key of an alias that holds a server's connection string.
inline constexpr char kConnectionKey[] = "connection";
// The key of an alias that bounds how long a step waits while another
// program holds what it needs, in milliseconds (5000 when not given): on
// SQLite a post waiting for the file's write lock, on a server a statement
// waiting for a lock (the record locks of Edit do not wait at all).
inline constexpr char kBusyTimeoutKey[] = "busy_timeout";
// The key of a server's alias that bounds how long the server lets one
// statement run, in milliseconds (0 for no bound; when not given, 30000 in
// a program with windows and none in knigi-admin). The program takes a
// server that sends nothing for 5 s longer as gone.
inline constexpr char kStatementTimeoutKey[] = "statement_timeout";

} // namespace knigi
