"""Scripted HTTP peers for the download tests, on 127.0.0.1 and an ephemeral port.

Prints "PORT <n>" once it listens, then answers every connection the same way until terminated:
  short    announces 10,000 bytes and closes after 5,000
  nolength 200 without Content-Length, the body "unannounced", then closes
  empty    200 without Content-Length and no body
  stall MARK  announces 10,000 bytes, sends 5,000, writes the file MARK and sends no more
  anonymous DIR   a real FTP server (pyftpdlib) over DIR for the anonymous user only
"""
import socket
import sys
import time

ANSWERS = {
    "short": b"HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + b"x" * 5000,
    "nolength": b"HTTP/1.0 200 OK\r\n\r\nunannounced",
    "empty": b"HTTP/1.0 200 OK\r\n\r\n",
}


def serve_anonymous_ftp(directory):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging

    logging.basicConfig(level=logging.CRITICAL)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(directory)
    handler = type("Handler", (FTPHandler,), {"authorizer": authorizer,
                                              "auth_failed_timeout": 0.05})
    server = FTPServer(("127.0.0.1", 0), handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever()


def main():
    if sys.argv[1] == "anonymous":
        serve_anonymous_ftp(sys.argv[2])
        return
    stall = sys.argv[1] == "stall"
    answer = b"HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + b"x" * 5000 if stall \
        else ANSWERS[sys.argv[1]]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(5)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                head += chunk
            connection.sendall(answer)
            if stall:
                with open(sys.argv[2], "w") as mark:
                    mark.write("sent")
                while True:
                    time.sleep(60)


main()
