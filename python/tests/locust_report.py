"""One OvnetUser making one good and one refused call; prints what Locust was told."""

import sys

import gevent
from locust import task
from locust.env import Environment

from ovnet.locust import OvnetUser

seen = []


class Probe(OvnetUser):
    host = sys.argv[1]

    @task
    def both(self):
        self.client.call(12, 25)
        self.client.call(12, 26)
        self.environment.runner.quit()


env = Environment(user_classes=[Probe])
env.events.request.add_listener(
    lambda request_type, name, response_time, exception, **kw: seen.append(
        f"{request_type} {name} {type(exception).__name__ if exception else '-'} "
        f"{response_time >= 0}"))
runner = env.create_local_runner()
runner.start(1, spawn_rate=1)
gevent.sleep(0)
runner.greenlet.join(timeout=60)
print("\n".join(seen))
