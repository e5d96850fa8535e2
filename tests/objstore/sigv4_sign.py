#!/usr/bin/env python3
"""Signs a GET the way botocore signs S3 requests and prints the signature.

Usage: sigv4_sign.py URL ACCESS_KEY SECRET_KEY X_AMZ_DATE HEADERS_JSON
HEADERS_JSON maps the signed header names to the values the request carried.
"""
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

url, access, secret, amz_date, headers = sys.argv[1:6]
request = AWSRequest(method="GET", url=url, headers=json.loads(headers))
request.context["timestamp"] = amz_date
auth = S3SigV4Auth(Credentials(access, secret), "s3", "us-east-1")
print(auth.signature(auth.string_to_sign(request, auth.canonical_request(request)), request))
