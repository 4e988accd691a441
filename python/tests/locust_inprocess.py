"""One Locust runner in this process: prints the calls per second of a 10 s window."""

import sys
import time

import gevent
from locust.env import Environment

sys.path.insert(0, sys.argv[2])
from locustfile import Customer  # noqa: E402

Customer.host = sys.argv[1]
env = Environment(user_classes=[Customer])
runner = env.create_local_runner()
runner.start(200, spawn_rate=200)
gevent.sleep(3)  # every user started and logged in
before, began = env.stats.total.num_requests, time.monotonic()
gevent.sleep(10)
after, ended = env.stats.total.num_requests, time.monotonic()
runner.quit()
print(f"{(after - before) / (ended - began):.0f} {env.stats.total.num_failures}")
