"""A login, one service, the answer as a dict: python3 demo.py PORT"""

import pprint
import sys

import ovnet

port = int(sys.argv[1])
with ovnet.Session(server="127.0.0.1", port=port, system="DEMO", user="ana",
                   password="segredo", timeout=10.0) as session:
    answer = session.call(12, 25)
    pprint.pprint(answer.fields.to_dict(), sort_dicts=False)
