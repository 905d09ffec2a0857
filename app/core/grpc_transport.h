#pragma once
// The app's transport to the service: grpc++ connections (app/grpc/), which live in the library
// app_grpc.so beside app.so. app.so itself then loads without grpc and its fifty-odd libraries;
// those load on a thread of their own while the first frame is drawn and the service starts.

#include "app/core/tessard_connection.h"

#include <memory>

namespace tessard::app {

// Starts loading the library, and grpc itself (its threads, the calls' queue), on a thread of its
// own, once; returns at once.
void startLoadingGrpc();

// GrpcConnection to 127.0.0.1:{port}. Made before the load has ended, a connection waits for it
// (and starts it when nothing has). When the library cannot be loaded, every call of the
// connection ends UNAVAILABLE with the reason.
ConnectionFactory grpcConnectionFactory();

}  // namespace tessard::app

// The library's two entries.
extern "C" {
// Starts grpc on the calling thread (its event engine and threads, the calls' queue): the first
// connection then finds it up instead of starting it on the UI thread.
void tessard_grpc_start();
// A new connection to 127.0.0.1:{port} with the session token.
void tessard_grpc_connect(int port, const QString* token,
                          std::shared_ptr<tessard::app::TessardConnection>* out);
}
