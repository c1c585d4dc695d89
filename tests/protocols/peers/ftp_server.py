# pyftpdlib's FTP server for the board's client: user vxuser/vxpass in ROOT
# with every permission but in ROOT/ro, which is list and read only; user
# vxfull/vxpass whose uploads all arrive but end in "452" instead of "226";
# a banner long enough that pyftpdlib sends it as a multi-line reply. Its
# log (commands and replies) goes to LOG. With MASQ its PASV replies name
# that address instead of its own.
#   ftp_server.py PORT ROOT LOG [MASQ]
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, root, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
logging.basicConfig(filename=log, level=logging.DEBUG)
auth = DummyAuthorizer()
auth.add_user("vxuser", "vxpass", root, perm="elradfmwMT")
auth.override_perm("vxuser", root + "/ro", perm="elr", recursive=True)
auth.add_user("vxfull", "vxpass", root, perm="elradfmwMT")


class Handler(FTPHandler):
    def respond(self, resp, logfun=logging.debug):
        if self.username == "vxfull" and resp.startswith("226"):
            resp = "452 Insufficient storage space."
        FTPHandler.respond(self, resp, logfun)


handler = Handler
handler.authorizer = auth
handler.banner = "vexora test server on pyftpdlib, a banner that is long enough to take two lines"
if len(sys.argv) > 4:
    handler.masquerade_address = sys.argv[4]
server = FTPServer(("127.0.0.1", port), handler)
server.serve_forever()
