"""Scripted HTTP peers for the download tests, on 127.0.0.1 and an ephemeral port.

Prints "PORT <n>" once it listens, then answers every connection the same way until terminated:
  short    announces 10,000 bytes and closes after 5,000
  nolength 200 without Content-Length, the body "unannounced", then closes
  empty    200 without Content-Length and no body
"""
import socket
import sys

ANSWERS = {
    "short": b"HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + b"x" * 5000,
    "nolength": b"HTTP/1.0 200 OK\r\n\r\nunannounced",
    "empty": b"HTTP/1.0 200 OK\r\n\r\n",
}


def main():
    answer = ANSWERS[sys.argv[1]]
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


main()
