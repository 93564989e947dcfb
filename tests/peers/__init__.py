"""Local peers that molv's black-box tests run against on loopback.

Each module is one kind of peer, written from the wire protocol alone so that a misreading in
molv cannot hide in its tests: `peers.ca` makes the per-run certificate authority and server
certificates, `peers.http` the scripted HTTP/HTTPS server that the service peers build on.
"""
