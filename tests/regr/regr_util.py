"""What the run comparisons share: every figure is printed against its limit under the
comparison's label, and ok stays True while each one is within it."""


class Checks:
    def __init__(self, label):
        self.label = label
        self.ok = True

    def check(self, name, value, limit):
        good = value <= limit
        self.ok = self.ok and good
        print("%s: %s %.4g (limit %.4g)%s" % (self.label, name, value, limit, "" if good else "  <- out"))
