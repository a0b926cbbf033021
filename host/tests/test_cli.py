"""The token commands and the configuration, as an operator uses them."""
import subprocess

import pytest

from conftest import BIN, STORAGES


@pytest.mark.parametrize("storage", STORAGES)
def test_tokens_are_shown_once_and_stored_only_as_hashes(host):
    created = host.cli("token", "create", "alice")
    token = created.stdout.strip()
    assert created.stdout == token + "\n" and token.startswith("vh_") and len(token) >= 40
    assert "shown only this once" in created.stderr and token not in created.stderr
    second = host.token("bob")
    assert second != token

    again = host.cli("token", "create", "alice", check=False)
    assert again.returncode == 1 and again.stdout == ""
    assert 'a token named "alice" is already active; revoke it first' in again.stderr

    listed = host.cli("token", "list").stdout
    rows = [line.split() for line in listed.splitlines()]
    assert rows[0] == ["NAME", "CREATED", "REVOKED", "IMAGES"]
    assert [(r[0], r[2], r[3]) for r in rows[1:]] == [("alice", "-", "0"), ("bob", "-", "0")]
    assert token not in listed

    host.cli("token", "revoke", "alice")
    rows = [line.split() for line in host.cli("token", "list").stdout.splitlines()[1:]]
    assert rows[0][0] == "alice" and rows[0][2] != "-"
    missing = host.cli("token", "revoke", "alice", check=False)
    assert missing.returncode == 1 and 'no active token is named "alice"' in missing.stderr

    for path in host.data_dir.rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            assert token.encode() not in data and second.encode() not in data, path


@pytest.mark.parametrize("name", ["", "a b", "x" * 65, "ä", "a/b"])
def test_token_names_outside_the_rules_are_refused(host, name):
    r = host.cli("token", "create", name, check=False)
    assert r.returncode == 1 and r.stdout == "" and "a token name is 1 to 64 letters" in r.stderr


@pytest.mark.parametrize("text, message", [
    ("listen = 127.0.0.1\n", "vorel-host.conf:1: listen must be ADDRESS:PORT"),
    ("# comment\n\nthreads = many\n", "vorel-host.conf:3: threads must be a whole number from 1 to 1024"),
    ("max_upload_bytes = 0\n", "vorel-host.conf:1: max_upload_bytes must be a whole number"),
    ("colour = blue\n", 'vorel-host.conf:1: unknown setting "colour"'),
    ("just words\n", "vorel-host.conf:1: expected KEY = VALUE"),
    ("public_base_url = ftp://x\n", "public_base_url must start with http:// or https://"),
    ("tls_cert = /x.pem\n", "tls_cert and tls_key go together"),
    ("storage = s3\n", 'storage must be embedded or scale-out, not "s3"'),
    ("storage = scale-out\npostgres = dbname=x\ns3_endpoint = http://127.0.0.1:1\ns3_bucket = b\n"
     "s3_access_key = a\n", "storage = scale-out needs s3_secret_key (or VOREL_HOST_S3_SECRET_KEY)"),
    ("storage = scale-out\n", "storage = scale-out needs postgres"),
    ("s3_endpoint = 127.0.0.1:7480\n", "vorel-host.conf:1: s3_endpoint must start with http:// or https://"),
    ("sweep_grace_seconds = -1\n", "sweep_grace_seconds must be a whole number from 0"),
    ("accept_types = image/png video/avi\n",
     'vorel-host.conf:1: accept_types: "video/avi" is not one of image/png, image/gif, video/webm, video/mp4'),
])
def test_bad_configuration_is_named_with_its_line(tmp_path, text, message):
    conf = tmp_path / "vorel-host.conf"
    conf.write_text(text)
    r = subprocess.run([BIN, "serve", "--config", str(conf)], capture_output=True, text=True, timeout=20,
                       env={"PATH": "/usr/bin:/bin"})
    assert r.returncode == 1 and message in r.stderr, r.stderr


def test_the_file_sets_and_the_environment_overrides(make_host, tmp_path):
    conf = tmp_path / "vorel-host.conf"
    conf.write_text(f"# a host\nlisten = 127.0.0.1:1\ndata_dir = {tmp_path / 'from-file'}\n"
                    f"public_base_url = https://img.example/shots///\npage_size = 7\n")
    host = make_host({"VOREL_HOST_CONFIG": str(conf)})
    token = host.token("alice")  # data_dir and listen come from the environment the fixture sets
    host.start()
    from conftest import make_png
    import json
    reply = json.loads(host.upload(token, make_png(3, 2), 3, 2)[2])
    assert reply["url"] == f"https://img.example/shots/{reply['key']}.png"
    assert not (tmp_path / "from-file").exists()


def test_two_servers_cannot_share_one_data_folder(make_host):
    first = make_host().start()
    second = subprocess.run([BIN, "serve"], env=first.env, capture_output=True, text=True, timeout=20)
    assert second.returncode == 1 and "another vorel-host is already serving" in second.stderr


def test_usage(host):
    r = subprocess.run([BIN, "frobnicate"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 2 and "usage: vorel-host serve" in r.stderr
