#!/usr/bin/python3
"""The two calls of a status check, served on loopback with keep-alive: the
token renewal (POST /v1/token) and the device check (POST /checkDevice).
Listens on one https and one plain port, prints "https://... http://..." on
one line, and serves until standard input ends. Args: CERT KEY"""
import http.server, json, ssl, sys, threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive
    # Headers and body go out as two writes: without this the second waits
    # for the client's delayed acknowledgement (40 ms).
    disable_nagle_algorithm = True
    issued = 0

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path.startswith("/v1/token"):
            Handler.issued += 1
            body = {"refresh_token": f"rt-{Handler.issued}", "id_token": f"id-{Handler.issued}"}
        elif self.path == "/checkDevice":
            body = {}
        else:
            self.send_error(404)
            return
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def serve(tls):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"{'https' if tls else 'http'}://127.0.0.1:{server.server_address[1]}"


print(serve(True), serve(False), flush=True)
sys.stdin.read()
