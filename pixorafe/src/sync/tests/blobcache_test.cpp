// The blob cache against scripted servers that count requests.
