"""A throw-away certificate authority for TLS tests, made with the openssl command.

make_test_ca(directory) writes ca.pem (the authority), and for each server name a
certificate and key signed by it: localhost.pem/.key (DNS localhost, IP 127.0.0.1) and
other.pem/.key (DNS other.example only, for host-name checks). Returns the paths.
"""

import os
import subprocess

LEAVES = {
    "localhost": "subjectAltName=DNS:localhost,IP:127.0.0.1",
    "other": "subjectAltName=DNS:other.example",
}


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_test_ca(directory):
    os.makedirs(directory, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=vyrn test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    paths = {"ca": os.path.join(directory, "ca.pem")}
    for name, san in LEAVES.items():
        with open(os.path.join(directory, f"{name}.ext"), "w") as ext:
            ext.write(f"{san}\nbasicConstraints=CA:FALSE\n"
                      "keyUsage=digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n")
        _openssl("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                 "-subj", f"/CN={name}", cwd=directory)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", f"{name}.pem", "-days", "2",
                 "-extfile", f"{name}.ext", cwd=directory)
        paths[name] = {"cert": os.path.join(directory, f"{name}.pem"),
                       "key": os.path.join(directory, f"{name}.key")}
    return paths
