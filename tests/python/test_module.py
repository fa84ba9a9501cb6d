import velstrand


def test_module_exports_error_type():
    assert "VelstrandError" in velstrand.__all__
    err = velstrand.VelstrandError
    assert err.__mro__[1] is Exception
    assert err.__module__ == "velstrand"
    assert err.__name__ == "VelstrandError"
    assert err.__doc__ is None
    assert str(err("boom")) == "boom"


def test_module_doc_is_empty():
    assert velstrand.__doc__ == ""
