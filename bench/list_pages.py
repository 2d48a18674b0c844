#!/usr/bin/env python3
"""list_pages.py BUCKET PREFIX KEYS: prints a scripted-server script answering ListObjectsV2
of BUCKET under PREFIX with KEYS keys in pages of 1000 (continuation tokens p1, p2, ...)."""
import json, sys

bucket, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
pages = [range(i, min(count, i + 1000)) for i in range(0, count, 1000)]
rules = []
for n, page in enumerate(pages):
    last = n == len(pages) - 1
    items = "".join(
        f"<Contents><Key>{prefix}{k:06d}.bin</Key><LastModified>2026-12-01T10:00:00.000Z</LastModified>"
        f"<ETag>&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>{4096 + k}</Size>"
        f"<StorageClass>STANDARD</StorageClass></Contents>"
        for k in page)
    body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
            f"<Name>{bucket}</Name><Prefix>{prefix}</Prefix><KeyCount>{len(page)}</KeyCount><MaxKeys>1000</MaxKeys>"
            f"<Delimiter>/</Delimiter><IsTruncated>{'false' if last else 'true'}</IsTruncated>"
            + ("" if last else f"<NextContinuationToken>p{n + 1}</NextContinuationToken>")
            + items + "</ListBucketResult>")
    query = {"list-type": "2", "continuation-token": f"p{n}"} if n else {"list-type": "2"}
    rules.append({"method": "GET", "path": f"/{bucket}", "query": query,
                  "response": {"status": 200, "headers": {"Content-Type": "application/xml"}, "body": body}})
# The first page last: its rule matches every listing.
rules = rules[1:] + rules[:1]
print(json.dumps({"rules": rules, "default": {"status": 200, "body": ""}}))
