#!/usr/bin/env python3
"""Signs requests with botocore for cross-checking our Signature V4 signer.

stdin: JSON list of cases:
  {"kind": "header" | "presign", "method", "url", "headers": [[name, value], ...],
   "body": text or null, "unsigned": bool, "access_key", "secret_key", "token": text or null,
   "region", "service", "time": "YYYYMMDDTHHMMSSZ", "expires": seconds (presign)}
stdout: JSON list of results: {"authorization": ..., "headers": {...}} or {"url": ...}.
"""
import datetime
import json
import sys
import types
from unittest import mock

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    creds = Credentials(case["access_key"], case["secret_key"], case.get("token"))
    t = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    headers = {}
    req = AWSRequest(method=case["method"], url=case["url"], data=(case.get("body") or "").encode("utf-8") or None)
    for n, v in case.get("headers", []):
        req.headers[n] = v
    if case.get("unsigned"):
        req.context["client_config"] = types.SimpleNamespace(s3={"payload_signing_enabled": False})
    with mock.patch.object(botocore.auth, "get_current_datetime", return_value=t):
        if case["kind"] == "presign":
            botocore.auth.S3SigV4QueryAuth(creds, case["service"], case["region"], expires=case["expires"]).add_auth(req)
            return {"url": req.url}
        if case["service"] == "s3":
            botocore.auth.S3SigV4Auth(creds, "s3", case["region"]).add_auth(req)
        else:
            botocore.auth.SigV4Auth(creds, case["service"], case["region"]).add_auth(req)
    for n, v in req.headers.items():
        headers[n.lower()] = v
    return {"authorization": req.headers["Authorization"], "headers": headers}


def main():
    cases = json.load(sys.stdin)
    json.dump([sign(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
