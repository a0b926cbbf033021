"""The Windows build's HTTP client (libcurl on Schannel) under Wine against a
TLS server on loopback whose certificate a throwaway test CA signed: the test
CA given as the only root is trusted, the built-in roots do not trust it."""
import http.server
import os
import ssl
import subprocess
import threading

import pytest

from x_screen import windows_path, wine

PROBE = os.environ.get("VOREL_HTTPS_PROBE")

pytestmark = pytest.mark.skipif(not PROBE or not os.environ.get("WINEPREFIX"),
                                reason="needs VOREL_HTTPS_PROBE and a WINEPREFIX")


def make_ca(folder, name):
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    for command in (
        ["openssl", "req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
         f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"],
        ["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-days", "2", "-extfile", "server.ext", "-out", "server.pem"],
    ):
        subprocess.run(command, cwd=folder, check=True, capture_output=True)
    return folder / "ca.pem", folder / "server.pem", folder / "server.key"


@pytest.fixture
def server(tmp_path):
    ca, cert, key = make_ca(tmp_path, "Vorel Test CA")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = b"hello over tls"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"https://localhost:{httpd.server_address[1]}/probe", ca
    httpd.shutdown()
    httpd.server_close()


def probe(*args):
    r = wine(PROBE, *args)
    return r.returncode, r.stdout.decode().strip()


def test_the_given_root_is_trusted(server):
    url, ca = server
    assert probe(url, windows_path(ca)) == (0, "200 hello over tls")


def test_the_built_in_roots_do_not_trust_a_stranger(server):
    url, _ = server
    assert probe(url) == (1, f"error sending request for url ({url})")


def test_another_root_does_not_trust_it_either(server, tmp_path):
    url, _ = server
    other = tmp_path / "other"
    other.mkdir()
    other_ca, _, _ = make_ca(other, "Another Test CA")
    assert probe(url, windows_path(other_ca)) == (1, f"error sending request for url ({url})")
