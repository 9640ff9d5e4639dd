"""A scripted service for the session tests, on 127.0.0.1 and an ephemeral port.

  session_peer.py ANSWER LOG

Prints "PORT <n>" once it listens. Each request head is appended to LOG, framed by "<<<" and
">>>" lines, and answered with the bytes of the file ANSWER as they are at that moment; then the
connection is closed. An answer of "SILENT" keeps the peer silent for 30 s.
"""
import socket
import sys
import time


def serve(answer_path, log_path):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            answer_one(conn, answer_path, log_path)
        except OSError:
            # The client may hang up as soon as it has read the head.
            pass
        finally:
            conn.close()


def answer_one(conn, answer_path, log_path):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    with open(log_path, "ab") as log:
        log.write(b"<<<\n" + data + b">>>\n")
    with open(answer_path, "rb") as answer:
        text = answer.read()
    if text == b"SILENT":
        time.sleep(30)
        return
    conn.sendall(text)
    conn.shutdown(socket.SHUT_WR)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
