"""Load on one service of a use case with Locust, in one process or distributed.

    locust -f locustfile.py --headless -u 100 -r 100 -t 1m \
        --host "ServerName=127.0.0.1;PortNumber=5345;SystemCode=DEMO;UserName=ana"

OVNET_USE_CASE and OVNET_SERVICE choose the use case and the service (12 and 25 by
default, the demo scenario's customer lookup).
"""

import os

from locust import constant, task

import ovnet
from ovnet.locust import OvnetUser

USE_CASE = os.environ.get("OVNET_USE_CASE", "12")
SERVICE = int(os.environ.get("OVNET_SERVICE", "25"))


class Customer(OvnetUser):
    wait_time = constant(0)

    def on_start(self):
        super().on_start()
        # One lookup per user; every task is then one round trip.
        self.use_case = self.client.session.find_use_case(USE_CASE)

    @task
    def lookup(self):
        self.client.execute(ovnet.Request(SERVICE, self.use_case), name=f"{USE_CASE}/{SERVICE}")
