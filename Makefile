# Tavik Link — build, test and demo entry points.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: deps build test soak demo demo-login bench install uninstall clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j 2 --output-on-failure --timeout 300

# The kill campaign of the tests, for SOAK_SECONDS instead of 500 kills.
SOAK_SECONDS ?= 1800
soak: build
	TAVIK_KILL_CAMPAIGN_SECONDS=$(SOAK_SECONDS) $(BUILD)/tests/kill_campaign_test \
		--gtest_filter='KillCampaign.RandomKillsNeitherLoseNorRepeatWork'

demo: build
	scripts/demo $(BUILD)

# The same, enrolled with the device login instead of an activation code.
demo-login: build
	scripts/demo --login $(BUILD)

bench: build
	for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Installs the stripped tavik-link under PREFIX (bin/); WITH_DEVSERVER=1 adds
# tavik-devserver. The list of what was installed is kept for uninstall.
PREFIX ?= $(HOME)/.local
install: build
	cmake --install $(BUILD) --prefix "$(PREFIX)" --strip --component tavik-link
	{ cat $(BUILD)/install_manifest_tavik-link.txt; echo; } > $(BUILD)/installed-files.txt
	if [ -n "$(WITH_DEVSERVER)" ]; then \
	  cmake --install $(BUILD) --prefix "$(PREFIX)" --strip --component devserver && \
	  { cat $(BUILD)/install_manifest_devserver.txt; echo; } >> $(BUILD)/installed-files.txt; \
	fi

uninstall:
	@if [ ! -f $(BUILD)/installed-files.txt ]; then echo "nothing installed from $(BUILD)"; exit 0; fi
	while IFS= read -r file; do [ -z "$$file" ] || rm -f -- "$$file"; done < $(BUILD)/installed-files.txt
	rm -f $(BUILD)/installed-files.txt

clean:
	rm -rf $(BUILD)
